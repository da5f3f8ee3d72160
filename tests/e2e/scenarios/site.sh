#!/usr/bin/env bash
# A site that is not set up: the tool says what is missing and ends without a job.
. "$(dirname "$0")/../lib.sh"

scenario_no_registry_value() {
    scenario_begin no_registry_value
    clear_pathname || fail "the registry key could not be removed"
    start_tool
    drive box 15 "Setup problem" \
        "KVR2D product PathName could not be located in the registry. Redeliver product." ok \
        gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

scenario_no_site_file() {
    scenario_begin no_site_file
    rm "$SITE_DIR/ntparams.dat"
    start_tool
    drive box 15 "Data file problem" "Error reading the file ntparam.dat" ok gone 5 "$DIALOG"
    tool_ends 5
    expect_absent "$SITE_DIR/ntparams.dat"
    expect_no_job
}

# The settings are saved by OK before the launch finds the driver missing.
scenario_no_driver() {
    scenario_begin no_driver
    rm "$SITE_DIR/piddrv.bat"
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 set "$IDC_PROJECT" PLANT2 open "$IDC_OK" gone 5 "$DIALOG" \
        box 10 "Batch file problem" "Error the file piddrv.bat could not be located or had no read access.  This is a required file delivered by setup." ok
    tool_ends 5
    SITE[6]=PLANT2
    expect_site
    expect_no_job
}

scenario_main "$@"
