#!/usr/bin/env bash
# Help opens the help file; where the help system cannot (the prefix has winhlp32 disabled, so
# it reports its failure), the tool says so and the dialog stays.
. "$(dirname "$0")/../lib.sh"

# Needs the dialog (branch frontend).
scenario_help_missing() {
    scenario_begin help_missing
    start_tool
    drive wait 15 "$DIALOG" text 100 PLANT1 open 3 \
        box 5 "Help file problem" "The help file pidref.hlp could not be located." ok \
        wait 1 "$DIALOG" text 100 PLANT1 click 2 gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

scenario_main "$@"
