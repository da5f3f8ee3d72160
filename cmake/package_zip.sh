#!/usr/bin/env bash
# package_zip.sh ZIP FILE...: the zip a site unpacks into its product bin directory, the files
# side by side. Text files (.txt, .tab) are written with CR LF line ends, as Windows reads them.
set -euo pipefail
zip_file=$(realpath -m "$1"); shift
stage=$zip_file.stage
rm -rf "$stage" "$zip_file"
mkdir -p "$stage"
for file in "$@"; do
    name=$(basename "$file")
    case ${name,,} in
        *.txt | *.tab) sed 's/\r$//; s/$/\r/' "$file" >"$stage/$name" ;;
        *) cp "$file" "$stage/$name" ;;
    esac
done
rm -f "$zip_file.part"
(cd "$stage" && zip -q -X "$zip_file.part" -- *)
mv "$zip_file.part" "$zip_file"
rm -rf "$stage"
