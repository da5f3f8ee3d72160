#!/usr/bin/env bash
# Values the job cannot carry to the driver under Windows' command interpreter are refused with
# message 538, which names the field and the character.
. "$(dirname "$0")/../lib.sh"

CAPTION_538="Problem with data entry"
refusal() { echo "The $1 holds the character '$2', which the validation job cannot pass on safely. Please change it."; }
refusal_by_administrator() { echo "The $1 holds the character '$2', which the validation job cannot pass on safely. Users cannot change it: the site's administrator changes it."; }

# A project name with an & (no escape carries it through "call"): refused at OK, the dialog
# stays with nothing saved and the existing output file (18 bytes) as it was.
scenario_ampersand_in_project() {
    scenario_begin refuse_ampersand_in_project
    printf 'earlier results 18' >"$RUN_DIR/out/kelm.out"
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 set "$IDC_PROJECT" 'R&D' open "$IDC_OK" \
        box 5 "$CAPTION_538" "$(refusal 'project name' '&')" ok \
        wait 1 "$DIALOG" text "$IDC_PROJECT" 'R&D' checked "$IDC_OUTPUT_TO_FILE" 1
    expect_site
    expect_no_job
    expect_bytes "$RUN_DIR/out/kelm.out" 'earlier results 18'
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
        box 10 "$CAPTION_538" "$(refusal_by_administrator 'product directory (registry PathName and binnt)' '%')" ok
    tool_ends 5
    SITE[6]=PLANT2
    expect_site
    expect_no_job
}

# A non-breaking space (code page 1252's 0xA0) is the byte 0xFF in the console's code page 437,
# which cmd takes for a blank between arguments: refused, and named by its code, since it shows
# as a blank.
scenario_non_breaking_space_in_project() {
    scenario_begin refuse_non_breaking_space_in_project
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 set "$IDC_PROJECT" 'R\u00A0D' open "$IDC_OK" \
        box 5 "$CAPTION_538" "The project name holds the character with code 160, which the validation job cannot pass on safely. Please change it." ok \
        wait 1 "$DIALOG" click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

# On a system whose code page has two bytes a character (932, as Wine takes it from a Japanese
# locale), 538 names the whole character: the katakana "po" is the bytes 0x83 0x7C, whose second
# is the ASCII '|'. Its console gets ASCII only, so the name is refused. (The driver takes the
# character as \u30DD: this Wine cannot read it from its command line under that locale.)
scenario_double_byte_in_project() {
    export LC_ALL=ja_JP.UTF-8
    scenario_begin refuse_double_byte_in_project
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 set "$IDC_PROJECT" 'P\u30DD1' open "$IDC_OK" \
        box 5 "$CAPTION_538" "$(refusal 'project name' '\u30DD')" ok \
        wait 1 "$DIALOG" text "$IDC_PROJECT" 'P\u30DD1' click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

scenario_main "$@"
