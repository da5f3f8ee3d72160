#!/usr/bin/env bash
# The output file is tested when OK is pressed.
. "$(dirname "$0")/../lib.sh"

# A path in a directory that does not exist: the message, the field cleared, the dialog still
# open with the other values as entered, and nothing saved.
scenario_output_dir_missing() {
    scenario_begin output_dir_missing
    start_tool
    drive wait 15 "$DIALOG" checked "$IDC_OUTPUT_TO_FILE" 1 set "$IDC_PROJECT" PLANT2 set "$IDC_OUTPUT_FILE" 'T:\missing\result.out' open "$IDC_OK" \
        box 5 "Problem with data entry" "The validation output directory could not be located or had no read access. You must identify a valid location or unselect the output to file option." ok \
        wait 1 "$DIALOG" text "$IDC_OUTPUT_FILE" "" text "$IDC_PROJECT" PLANT2
    expect_site
    expect_no_job
    expect_absent "$RUN_DIR/missing"
    drive wait 1 "$DIALOG" click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
}

scenario_main "$@"
