#!/usr/bin/env bash
# Values the job cannot carry to the driver under Windows' command interpreter are refused with
# message 538, which names the field and the character.
. "$(dirname "$0")/../lib.sh"

CAPTION_538="Problem with data entry"
refusal() { echo "The $1 holds the character '$2', which the validation job cannot pass on safely. Please change it."; }

# A project name with an & (no escape carries it through "call"): refused at OK, the dialog
# stays with nothing saved; a name without it is then taken.
scenario_ampersand_in_project() {
    scenario_begin refuse_ampersand_in_project
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 set "$IDC_PROJECT" 'R&D' open "$IDC_OK" \
        box 5 "$CAPTION_538" "$(refusal 'project name' '&')" ok \
        wait 1 "$DIALOG" text "$IDC_PROJECT" 'R&D'
    expect_site
    expect_no_job
    drive wait 1 "$DIALOG" click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
}

# A percent sign in the product directory does not keep OK from saving; the launch refuses it
# after, and no job is written.
scenario_percent_in_product_dir() {
    scenario_begin refuse_percent_in_product_dir
    SITE_DIR=$RUN_DIR/k%v/binnt
    write_site "$SITE_DIR"
    write_stand_in "$SITE_DIR" 'T:\driver-args.txt'
    set_pathname 'T:\k%v\' || fail "could not set the registry value PathName"
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 set "$IDC_PROJECT" PLANT2 open "$IDC_OK" gone 5 "$DIALOG" \
        box 10 "$CAPTION_538" "$(refusal 'product directory (registry PathName and binnt)' '%')" ok
    tool_ends 5
    SITE[6]=PLANT2
    expect_site
    expect_no_job
}

scenario_main "$@"
