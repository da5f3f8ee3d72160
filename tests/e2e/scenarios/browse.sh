#!/usr/bin/env bash
# Browse picks the output file through the open-file dialog; only OK would save it.
. "$(dirname "$0")/../lib.sh"

# The chooser starts on the tool's own file type with its default name; Cancel leaves the output
# field as it was.
scenario_browse_defaults_and_cancel() {
    scenario_begin browse_defaults_and_cancel
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_OUTPUT_FILE" 'T:\out\kelm.out' open "$IDC_BROWSE" \
        wait 5 Open text "$OPEN_FILE_TYPES" "Selected Files (kelm.out)" text "$OPEN_FILE_NAME" kelm.out \
        click "$OPEN_CANCEL" gone 5 Open \
        wait 1 "$DIALOG" text "$IDC_OUTPUT_FILE" 'T:\out\kelm.out' click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

# A new name in an existing directory is taken as chosen and lands in the output field; the
# chooser creates no file, and Browse alone saves nothing.
scenario_browse_new_name() {
    scenario_begin browse_new_name
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_OUTPUT_FILE" 'T:\out\kelm.out' open "$IDC_BROWSE" \
        wait 5 Open set "$OPEN_FILE_NAME" 'T:\out\picked.out' open "$OPEN_OK" gone 5 Open \
        wait 1 "$DIALOG" text "$IDC_OUTPUT_FILE" 'T:\out\picked.out' click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_absent "$RUN_DIR/out/picked.out"
    expect_site
    expect_no_job
}

scenario_main "$@"
