#!/usr/bin/env bash
# The project list: the dialog lists, sorted, the projects of the project database that the site
# names, made with the administration tool (the Windows build under Wine, or the Linux build: the
# same bytes serve both). A database without projects, a missing one and a host that the mount
# table does not know bring prompt 512; YES goes on with an empty list, NO ends without a job.
. "$(dirname "$0")/../lib.sh"

PROMPT_CAPTION="Problem with data entry"
PROMPT_TEXT="The database proj_file could not be located or had no read access defined.  Do you wish to continue?"

# kfadmin_linux ARGS...: the Linux build of the same tool, bounded.
kfadmin_linux() {
    local rc=0
    timeout 30 "$KFADMIN_LINUX" "$@" </dev/null >"$RUN_DIR/kfadmin-linux.out" 2>"$RUN_DIR/kfadmin-linux.err" || rc=$?
    [ $rc -eq 0 ] && return 0
    fail "kfadmin $* ended with exit code $rc: $(cat "$RUN_DIR/kfadmin-linux.err")"
    return 1
}

# Project names in the order they are added: not the order the list shows.
SCRAMBLED=(ZULU ALPHA 'PLANT 2' MIKE BRAVO)
SORTED='ALPHA|BRAVO|MIKE|PLANT 2|ZULU'

# The dialog shows the saved project and lists the projects; Cancel ends it without a job.
lists_then_cancel() {
    local list=$1; shift
    start_tool "$@"
    drive wait 15 "$DIALOG" text "$IDC_PROJECT" PLANT1 list "$IDC_PROJECT" "$list" click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

# The Windows tool makes the database at T:\db\proj_file from a list file with CR LF line ends.
scenario_sorted() {
    scenario_begin projects_sorted
    mkdir -p "$RUN_DIR/db"
    crlf_lines "${SCRAMBLED[@]}" >"$RUN_DIR/names.txt"
    kfadmin project create 'T:\db\proj_file' && kfadmin project import 'T:\db\proj_file' 'T:\names.txt'
    SITE[4]='T:\db'
    write_site "$SITE_DIR"
    lists_then_cancel "$SORTED"
}

# The Linux tool makes the database; the Windows tool, given the same commands, writes the same
# bytes and finds the Linux-made file sound; the dialog lists it.
scenario_linux_built() {
    scenario_begin projects_linux_built
    if [ ! -x "${KFADMIN_LINUX:-}" ]; then
        fail "KFADMIN_LINUX names no Linux kfadmin (${KFADMIN_LINUX:-unset}): scripts/test sets it to the host build's tools/kfadmin"
        exit 1
    fi
    mkdir -p "$RUN_DIR/db" "$RUN_DIR/win"
    printf '%s\n' "${SCRAMBLED[@]}" >"$RUN_DIR/names.txt"
    kfadmin_linux project create "$RUN_DIR/db/proj_file" &&
        kfadmin_linux project import "$RUN_DIR/db/proj_file" "$RUN_DIR/names.txt" &&
        kfadmin_linux project replace "$RUN_DIR/db/proj_file" MIKE 'unit 3\x00north'
    kfadmin project create 'T:\win\proj_file' && kfadmin project import 'T:\win\proj_file' 'T:\names.txt' &&
        kfadmin project replace 'T:\win\proj_file' MIKE 'unit 3\x00north'
    cmp -s "$RUN_DIR/db/proj_file" "$RUN_DIR/win/proj_file" ||
        fail "the Linux and the Windows kfadmin wrote different bytes for the same commands"
    if kfadmin check 'T:\db\proj_file'; then
        [ "$(tr -d '\r' <"$RUN_DIR/kfadmin.out")" = ok ] || fail "the Windows kfadmin checks: $(cat "$RUN_DIR/kfadmin.out")"
    fi
    if kfadmin project find 'T:\db\proj_file' MIKE; then
        [ "$(tr -d '\r' <"$RUN_DIR/kfadmin.out")" = "$(printf 'MIKE\tunit 3\\x00north')" ] ||
            fail "the Windows kfadmin finds another record for MIKE: $(cat "$RUN_DIR/kfadmin.out")"
    fi
    SITE[4]='T:\db'
    write_site "$SITE_DIR"
    lists_then_cancel "$SORTED"
}

# A host-colon-path location from PROJ_ADDR and PROJ_FILE, reached through the mount table that
# KVRMOUNT_TABLE names: unixhost1's files are under T:\hosts\unixhost1. The saved location, which
# does not exist, is replaced at load and (after Cancel) never saved.
scenario_remote() {
    scenario_begin projects_remote
    mkdir -p "$RUN_DIR/hosts/unixhost1/proj/db"
    crlf_lines '# node      root' 'unixhost1   T:\hosts\unixhost1' >"$RUN_DIR/mount.tab"
    local db='T:\hosts\unixhost1\proj\db\proj_file'
    kfadmin project create "$db" && kfadmin project add "$db" REMOTE_B && kfadmin project add "$db" REMOTE_A
    SITE[4]='T:\nowhere'
    write_site "$SITE_DIR"
    lists_then_cancel 'REMOTE_A|REMOTE_B' PROJ_ADDR=unixhost1 PROJ_FILE=/proj/db 'KVRMOUNT_TABLE=T:\mount.tab'
}

# no_projects empty|missing|unknown_host yes|no: prompt 512; YES shows the dialog with an empty
# list and the saved project, NO ends the tool without a job.
scenario_no_projects() {
    local case=$1 answer=$2 env_vars=()
    case $answer in yes | no) ;; *) echo "no_projects: yes or no" >&2; exit 2 ;; esac
    scenario_begin "projects_${case}_$answer"
    mkdir -p "$RUN_DIR/db"
    case $case in
        empty) kfadmin project create 'T:\db\proj_file' ;;
        missing) ;;
        unknown_host)
            crlf_lines 'unixhost1   T:\db' >"$RUN_DIR/mount.tab"
            env_vars=(PROJ_ADDR=otherhost PROJ_FILE=/proj/db 'KVRMOUNT_TABLE=T:\mount.tab') ;;
        *) echo "no_projects: empty, missing or unknown_host" >&2; exit 2 ;;
    esac
    SITE[4]='T:\db'
    write_site "$SITE_DIR"
    start_tool "${env_vars[@]}"
    if [ "$answer" = yes ]; then
        drive box 15 "$PROMPT_CAPTION" "$PROMPT_TEXT" yes \
            wait 5 "$DIALOG" text "$IDC_PROJECT" PLANT1 list "$IDC_PROJECT" "" click "$IDC_CANCEL" gone 5 "$DIALOG"
    else
        drive box 15 "$PROMPT_CAPTION" "$PROMPT_TEXT" no gone 5 "$DIALOG"
    fi
    tool_ends 5
    expect_site
    expect_no_job
}

scenario_main "$@"
