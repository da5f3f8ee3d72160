#!/usr/bin/env bash
# A project database that another program holds, as an import in progress does: the dialog
# answers its window messages for the whole wait, shows that it waits, lets nothing typed answer
# a question it has not shown, asks whether to try again once the wait is over, and lists the
# projects as soon as the file is free.
. "$(dirname "$0")/../lib.sh"

CAPTION="Problem with data entry"
BUSY_TEXT="The database proj_file is in use by another program"
WAITING="Waiting for the project database..."
HEADING="Batch check of reference data"

HOLD_PID=
PINGER_PID=
# pinger SECONDS: a second driver that sends the dialog a message every 20 ms for SECONDS and
# fails on the first that takes more than a second to be answered, beside everything the
# scenario does meanwhile.
pinger() {
    timeout $(($1 + 30)) wine "$KELM_DRIVER" wait 15 "$DIALOG" responsive "$1" 1000 \
        </dev/null >"$RUN_DIR/pinger.out" 2>&1 &
    PINGER_PID=$!
}
pinger_done() {
    wait "$PINGER_PID" || fail "the dialog left a message unanswered for more than a second: $(tr -d '\r' <"$RUN_DIR/pinger.out")"
    PINGER_PID=
    grep 'answered' "$RUN_DIR/pinger.out"
}
# hold_database: dbhold.exe holds T:\db\proj_file until T:\release appears (at most 50 s).
hold_database() {
    timeout 60 wine "$KELM_DBHOLD" 'T:\db\proj_file' 18 'T:\held' 'T:\release' 50 \
        </dev/null >"$RUN_DIR/dbhold.log" 2>&1 &
    HOLD_PID=$!
    wait_file "$RUN_DIR/held" 15
}
# release_database: the holder lets go and ends.
release_database() {
    [ -n "$HOLD_PID" ] || return 0
    touch "$RUN_DIR/release"
    wait "$HOLD_PID" || fail "dbhold ended with exit code $?: $(tr -d '\r' <"$RUN_DIR/dbhold.log")"
    HOLD_PID=
}

# screenshot NAME: the screen as a person sees it, kept with the scenario's files.
screenshot() { timeout 10 import -display "$DISPLAY" -window root "$RUN_DIR/$1.png" 2>/dev/null; }

scenario_busy_then_free() {
    scenario_begin busy_then_free
    mkdir -p "$RUN_DIR/db"
    kfadmin project create 'T:\db\proj_file' && kfadmin project add 'T:\db\proj_file' BRAVO &&
        kfadmin project add 'T:\db\proj_file' ALPHA
    SITE[4]='T:\db'
    write_site "$SITE_DIR"
    hold_database
    start_tool
    # From the moment the dialog shows until after the list is there: every message answered.
    pinger 16
    # The dialog shows it waits, OK is off, Cancel on.
    drive wait 15 "$DIALOG" text "$IDC_STATUS_LINE" "$WAITING" enabled "$IDC_OK" 0 enabled "$IDC_CANCEL" 1 \
        enabled "$IDC_TYPE_FULL" 0
    # A person types a project name while the dialog waits (the focus is in the name, its text
    # selected) and presses Return, as they would to take it.
    DISPLAY=$DISPLAY timeout 10 xdotool type --delay 60 PLANT9 && DISPLAY=$DISPLAY timeout 5 xdotool key Return ||
        fail "xdotool could not type"
    screenshot waiting
    # The library's wait is 10 s: the question comes after it, and the Return typed before it
    # has not answered it (it is still open a second later).
    drive wait 1 "$DIALOG" text "$IDC_STATUS_LINE" "$WAITING" shown 12 "$CAPTION" "$BUSY_TEXT"
    sleep 1
    screenshot busy
    # The person reads it and presses Return: YES, try again, is its default button.
    drive shown 1 "$CAPTION" "$BUSY_TEXT"
    DISPLAY=$DISPLAY timeout 5 xdotool key Return || fail "xdotool could not type"
    drive wait 1 "$DIALOG" gone 5 "$CAPTION" text "$IDC_STATUS_LINE" "$WAITING" enabled "$IDC_OK" 0
    sleep 1
    # Once the holder lets go, the list appears within a step of the wait.
    release_database
    drive wait 1 "$DIALOG" list "$IDC_PROJECT" 'ALPHA|BRAVO' text "$IDC_STATUS_LINE" "$HEADING" \
        enabled "$IDC_OK" 1 checked "$IDC_TYPE_FULL" 1 checked "$IDC_TASK_PID" 1 text "$IDC_PROJECT" PLANT9
    screenshot listed
    # The keyboard works the whole dialog again: Alt+F picks the task P&FD.
    DISPLAY=$DISPLAY timeout 5 xdotool key alt+f || fail "xdotool could not type"
    drive wait 1 "$DIALOG" checked "$IDC_TASK_PFD" 1
    pinger_done
    drive wait 1 "$DIALOG" click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

# NO to the question ends the tool without a job, and nothing is saved.
scenario_busy_no() {
    scenario_begin busy_no
    mkdir -p "$RUN_DIR/db"
    kfadmin project create 'T:\db\proj_file' && kfadmin project add 'T:\db\proj_file' ALPHA
    SITE[4]='T:\db'
    write_site "$SITE_DIR"
    hold_database
    start_tool
    drive wait 15 "$DIALOG" text "$IDC_STATUS_LINE" "$WAITING" box 15 "$CAPTION" "$BUSY_TEXT" no gone 5 "$DIALOG"
    tool_ends 5
    release_database
    expect_site
    expect_no_job
}

scenario_main "$@"
