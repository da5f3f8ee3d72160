#!/usr/bin/env bash
# Help opens the help file; where the help system cannot (the prefix has winhlp32 disabled, so
# it reports its failure), the tool says so and the dialog stays.
. "$(dirname "$0")/../lib.sh"

scenario_help_missing() {
    scenario_begin help_missing
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 open "$IDC_HELP_BUTTON" \
        box 5 "Help file problem" "The help file pidref.hlp could not be located." ok \
        wait 1 "$DIALOG" text "$IDC_PROJECT" PLANT1 click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

scenario_main "$@"
