#!/usr/bin/env bash
# OK starts the job; Cancel, Escape and the window's Close end the tool without one.
. "$(dirname "$0")/../lib.sh"

scenario_ok_launches_job() {
    scenario_begin ok_launches_job
    start_tool
    # The saved output file shows first: only then has the load filled the dialog, and the values
    # set after it are not overwritten.
    drive wait 15 "$DIALOG" text "$IDC_OUTPUT_FILE" 'T:\out\kelm.out' \
        set "$IDC_PROJECT" PLANT2 click "$IDC_TYPE_ONE_REPORT" set "$IDC_FILE_TO_VALIDATE" REPORT7 click "$IDC_RUN_SILENT" set "$IDC_OUTPUT_FILE" 'T:\out\result.out' \
        open "$IDC_OK" gone 10 "$DIALOG"
    SITE[6]=PLANT2 SITE[8]=ONE_REPORT SITE[9]='T:\out\result.out' SITE[10]=REPORT7 SITE[11]=YES
    expect_site
    wait_file "$RUN_DIR/driver-args.txt" 10
    # The driver is named with "call": a batch file named without it never hands control back,
    # and the job would end before Notepad.
    expect_lines "$SITE_DIR/kelm.bat" \
        '@echo off' \
        'echo Please wait for results to be written to file:' \
        ' echo T:\out\result.out ...' \
        'call T:\kvr\binnt\piddrv.bat T:\kvr\bin\empty.pid DATABASE PLANT2 T:\kvr\refdata ENGLISH PID T:\kvr\bin ONE_REPORT REPORT7 YES T:\kvr\resources > T:\out\result.out' \
        'notepad.exe T:\out\result.out' \
        'pause'
    local args=('T:\kvr\bin\empty.pid' DATABASE PLANT2 'T:\kvr\refdata' ENGLISH PID 'T:\kvr\bin'
                ONE_REPORT REPORT7 YES 'T:\kvr\resources')
    expect_lines "$RUN_DIR/driver-args.txt" "${args[@]}"
    # Notepad shows the output once the driver has finished; scenario_end ends it and the job's
    # console (which waits for a key) with the prefix's server.
    drive wait 10 'result.out - Notepad'
    expect_lines "$RUN_DIR/out/result.out" 'validation output of the stand-in driver, called with:' \
        "${args[@]}"
}

# leave cancel|escape|close: a changed project name that must not reach the file, then the way
# out; the tool ends at once (a job would keep it ten seconds) and leaves nothing behind.
scenario_leave() {
    local way
    case $1 in
        cancel) way=(click "$IDC_CANCEL") ;;
        escape) way=(escape) ;;
        close) way=(close) ;;
        *) echo "leave: cancel, escape or close" >&2; exit 2 ;;
    esac
    scenario_begin "leave_$1"
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 set "$IDC_PROJECT" OTHER "${way[@]}" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

scenario_main "$@"
