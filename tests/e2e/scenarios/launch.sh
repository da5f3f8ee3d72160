#!/usr/bin/env bash
# OK starts the job; Cancel, Escape and the window's Close end the tool without one.
. "$(dirname "$0")/../lib.sh"

scenario_ok_launches_job() {
    scenario_begin ok_launches_job
    ok_launches_job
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
