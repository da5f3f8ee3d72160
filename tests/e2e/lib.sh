# shellcheck shell=bash
# The Wine scenarios' library, sourced by the scenario files, the fixtures and the demo.
#
# A scenario runs the real kelm.exe in a private Wine prefix on a virtual display, works its windows
# with the driver (kelmdrv.exe, see driver/kelmdrv.cpp) and then checks the files the tool left.
# Every Wine call here runs under `timeout` with standard input from /dev/null and its output
# redirected (Wine's background services otherwise hold the caller's pipes), and every process a
# scenario starts is ended when it finishes, whether it passed or not.
#
# The scenario's folder is drive T: of the prefix, so the paths the tool writes into its files
# are the same on every machine and can be compared byte for byte:
#   T:\kvr\           the registry value PathName (the tool appends "binnt" directly)
#   T:\kvr\binnt\     the site: ntparams.dat, the stand-in piddrv.bat, the kelm.bat written
#   T:\out\           an existing directory for output files
#   T:\driver-args.txt  written by the stand-in driver: one argument a line, in order

e2e_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

DIALOG="Validate Reference Data by Project"
REG_KEY='HKLM\SOFTWARE\Quenmar\KVR2D\CurrentVersion'
SITE_DIR_WIN='T:\kvr\binnt'

# The dialog's control numbers under their names, read from resources/resource_ids.h, so that
# the scenarios name a control as the tool's code does: IDC_PROJECT is the project combo box.
# CONTROL_NAME[number] is the way back, for what the driver prints.
declare -A CONTROL_NAME=()
resource_ids() {
    local header=$e2e_lib_dir/../../resources/resource_ids.h name number
    while read -r name number; do
        printf -v "$name" '%s' "$number"
        CONTROL_NAME[$number]=$name
    done < <(sed -n 's/^#define \(IDC_[A-Z0-9_]*\)[[:space:]][[:space:]]*\([0-9][0-9]*\).*/\1 \2/p' "$header")
    if [ -z "${IDC_PROJECT:-}" ]; then
        echo "e2e: no control numbers found in $header" >&2
        return 1
    fi
}
resource_ids || exit 1

# The system's open-file dialog: its OK and Cancel buttons, its list of file types and its file
# name box (the numbers the system's dialog template gives them).
OPEN_OK=1
OPEN_CANCEL=2
OPEN_FILE_TYPES=1136
OPEN_FILE_NAME=1148

# --- Wine, the display and the prefix --------------------------------------------------------

# wine_env PREFIX DISPLAY: the environment of every Wine process of a run.
wine_env() {
    export WINEPREFIX=$1
    export DISPLAY=$2
    export WINEARCH=win32
    # err+module keeps "DLL not found" visible, which otherwise shows only as exit code 53.
    export WINEDEBUG=-all,err+module
    export WINEDLLOVERRIDES="mscoree,mshtml="
}

# wine_quiet SECONDS PROGRAM ARGS...: a short Wine command, bounded, with its output dropped.
wine_quiet() {
    local seconds=$1; shift
    timeout "$seconds" wine "$@" </dev/null >/dev/null 2>&1
}

display_answers() { timeout 5 xdpyinfo -display "$1" >/dev/null 2>&1; }

# display_up DISPLAY PIDFILE: starts Xvfb on DISPLAY unless something answers there already, and
# records its pid in PIDFILE so that display_down ends exactly that server.
display_up() {
    local display=$1 pidfile=$2
    display_answers "$display" && return 0
    setsid Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp </dev/null >/dev/null 2>&1 &
    echo $! >"$pidfile"
    local i
    for ((i = 0; i < 100; i++)); do
        display_answers "$display" && return 0
        sleep 0.1
    done
    echo "e2e: Xvfb $display did not answer within 10 s" >&2
    display_down "$pidfile"
    return 1
}

# display_down PIDFILE: stops the Xvfb that display_up started, if any.
display_down() {
    local pidfile=$1 pid
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    rm -f "$pidfile"
    if [ -n "$pid" ] && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ]; then
        kill "$pid" 2>/dev/null
        local i
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || return 0
            sleep 0.1
        done
        kill -9 "$pid" 2>/dev/null
    fi
    return 0
}

# prefix_up [MANAGED]: creates the prefix of WINEPREFIX when it is new, and gives it the settings
# the tool's windows need: Managed N by default (on a display without a window manager a managed
# window stalls 2 s when it closes, and typed keys do not arrive), and winhlp32 disabled, so that
# the help system reports its failure at once instead of asking a question of its own.
prefix_up() {
    local managed=${1:-N}
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        mkdir -p "$WINEPREFIX"
        timeout 120 wineboot -i </dev/null >/dev/null 2>&1 || { echo "e2e: wineboot failed" >&2; return 1; }
        timeout 60 wineserver -w </dev/null >/dev/null 2>&1
    fi
    wine_quiet 20 reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d "$managed" /f &&
        wine_quiet 20 reg add 'HKCU\Software\Wine\DllOverrides' /v winhlp32.exe /t REG_SZ /d '' /f &&
        prefix_fonts
}

# prefix_fonts: Wine's own Marlett in the prefix's font folder. Wine draws the buttons of a
# window's caption as Marlett's symbols; this Wine does not load the fonts of its data folder
# (/usr/share/wine/fonts), so without it the close box shows the letter "r" of another font.
WINE_FONT_DIR=/usr/share/wine/fonts
prefix_fonts() {
    local fonts=$WINEPREFIX/drive_c/windows/Fonts
    [ -f "$fonts/marlett.ttf" ] && return 0
    if [ ! -f "$WINE_FONT_DIR/marlett.ttf" ]; then
        echo "e2e: $WINE_FONT_DIR/marlett.ttf is missing (Debian package fonts-wine)" >&2
        return 1
    fi
    mkdir -p "$fonts" && cp "$WINE_FONT_DIR/marlett.ttf" "$fonts/"
}

# A server that stays up between the scenarios: without it every Wine process starts cold. (A
# server that is already running stays as it is; one that Wine started itself ends a few seconds
# after its last process.)
server_up() { timeout 10 wineserver -p </dev/null >/dev/null 2>&1 || true; }
# Ends every process of the prefix, the server with them.
server_down() { timeout 20 wineserver -k </dev/null >/dev/null 2>&1 || true; }

# map_drive LETTER DIR: drive LETTER: of the prefix shows DIR.
map_drive() { ln -sfn "$2" "$WINEPREFIX/dosdevices/${1,,}:"; }

set_pathname() { wine_quiet 20 reg add "$REG_KEY" /v PathName /t REG_SZ /d "$1" /f; }
clear_pathname() {
    wine_quiet 20 reg delete 'HKLM\SOFTWARE\Quenmar\KVR2D' /f
    ! wine_quiet 20 reg query "$REG_KEY"
}

# --- the site --------------------------------------------------------------------------------

# The 14 lines of ntparams.dat that write_site writes; a scenario changes single lines
# (SITE[9]=...) before writing. Line names as the tool knows them:
#   0 app_bin_dir  1 resources_dir  2 ref_data_dir  3 carried  4 project_db_location  5 language
#   6 project_name  7 carried  8 validation_type  9 output_file  10 file_to_validate  11 run_silent
#   12 carried  13 output_to_file
SITE=()
site_defaults() {
    SITE=('T:\kvr\bin' 'T:\kvr\resources' 'T:\kvr\refdata' 'carried three' '' 'ENGLISH'
          'PLANT1' 'carried seven' 'FULL' 'T:\out\kelm.out' '' 'NO' 'carried twelve' 'YES')
}

# crlf_lines LINE...: the lines, each ended by CR LF, as the tool's text files hold them.
crlf_lines() {
    local line
    for line in "$@"; do printf '%s\r\n' "$line"; done
}

# write_site DIR: ntparams.dat in DIR from SITE.
write_site() {
    mkdir -p "$1"
    crlf_lines "${SITE[@]}" >"$1/ntparams.dat"
}

# write_stand_in DIR ARGS_FILE_WIN: a piddrv.bat in DIR standing in for the suite's driver. It
# writes every argument it received, one a line, into ARGS_FILE_WIN, and a heading line and the
# same arguments into its output, which the job sends to the output file that Notepad shows. The
# arguments file appears whole (written aside, then renamed), so a scenario may read it as soon as
# it exists.
write_stand_in() {
    mkdir -p "$1"
    crlf_lines '@echo off' \
        'echo validation output of the stand-in driver, called with:' \
        ">$2.part echo %1" \
        ':next' \
        'shift' \
        'if "%~1"=="" goto done' \
        ">>$2.part echo %1" \
        'goto next' \
        ':done' \
        "move /y $2.part $2 >nul" \
        "type $2" >"$1/piddrv.bat"
}

# --- the administration tool ------------------------------------------------------------------

# kfadmin ARGS...: the Windows build's administration tool in the scenario's prefix, bounded. A
# failure fails the scenario; what it printed is kept in the scenario's folder.
kfadmin() {
    local rc=0
    timeout 30 wine "$KELM_BIN/kfadmin.exe" "$@" </dev/null >"$RUN_DIR/kfadmin.out" 2>"$RUN_DIR/kfadmin.err" || rc=$?
    [ $rc -eq 0 ] && return 0
    fail "kfadmin.exe $* ended with exit code $rc: $(tr -d '\r' <"$RUN_DIR/kfadmin.err")"
    return 1
}

# --- one scenario ----------------------------------------------------------------------------
# Set by the ctest registration (tests/e2e/CMakeLists.txt):
#   KELM_BIN      the folder of the shipped programs: kelm.exe, kvrmount.dll, kfadmin.exe
#   KELM_DRIVER   the driver, kelmdrv.exe
#   E2E_ROOT      the scenarios' working folder: the prefix, one folder per scenario
#   E2E_DISPLAY   the virtual display of the scenarios
# and by the test command (scripts/test):
#   KFADMIN_LINUX the native build's kfadmin, for the scenario that lists a database it made

e2e_env() {
    : "${KELM_BIN:?set by the ctest registration}" "${KELM_DRIVER:?}" "${E2E_ROOT:?}" "${E2E_DISPLAY:?}"
    wine_env "$E2E_ROOT/wineprefix" "$E2E_DISPLAY"
}

failures=0
# fail MESSAGE: records a failed check; the scenario goes on, so that one run shows every
# difference, and fails at its end.
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# scenario_begin NAME: a fresh folder as drive T:, the default site and registry value, and the
# clean-up on exit.
scenario_begin() {
    e2e_env
    SCENARIO=$1
    RUN_DIR=$E2E_ROOT/runs/$SCENARIO
    SITE_DIR=$RUN_DIR/kvr/binnt
    TOOL_PID=
    DRIVE_OUT=$RUN_DIR/driver.out
    rm -rf "$RUN_DIR"
    mkdir -p "$SITE_DIR" "$RUN_DIR/out"
    trap scenario_end EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if [ ! -f "$KELM_BIN/kelm.exe" ]; then
        fail "$KELM_BIN/kelm.exe is not built"
        exit 1
    fi
    display_answers "$DISPLAY" || { fail "no display $DISPLAY: the setup fixture did not run"; exit 1; }
    server_up
    map_drive t "$RUN_DIR"
    site_defaults
    write_site "$SITE_DIR"
    write_stand_in "$SITE_DIR" 'T:\driver-args.txt'
    set_pathname 'T:\kvr\' || fail "could not set the registry value PathName"
    SECONDS=0
}

# start_tool [NAME=VALUE...]: kelm.exe in the background, bounded, with these environment
# variables added.
start_tool() {
    env "$@" timeout 45 wine "$KELM_BIN/kelm.exe" </dev/null >"$RUN_DIR/kelm.log" 2>&1 &
    TOOL_PID=$!
}

# drive COMMAND...: one driver chain (see driver/kelmdrv.cpp); its output is shown and kept in
# DRIVE_OUT. Returns the driver's result after recording a failure.
drive() {
    local rc=0
    timeout 50 wine "$KELM_DRIVER" "$@" </dev/null >"$DRIVE_OUT" 2>"$RUN_DIR/driver.err" || rc=$?
    cat "$DRIVE_OUT"
    [ $rc -eq 0 ] || fail "the driver failed (exit code $rc)"
    return $rc
}

# tool_ends SECONDS: the tool has ended within SECONDS, with exit code 0.
tool_ends() {
    local limit=$1 i rc
    for ((i = 0; i < limit * 10; i++)); do
        kill -0 "$TOOL_PID" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$TOOL_PID" 2>/dev/null; then
        fail "kelm.exe still runs after $limit s"
        return 1
    fi
    wait "$TOOL_PID"; rc=$?
    TOOL_PID=
    [ $rc -eq 0 ] || { fail "kelm.exe ended with exit code $rc"; return 1; }
}

# wait_file PATH SECONDS: PATH exists within SECONDS.
wait_file() {
    local i
    for ((i = 0; i < $2 * 10; i++)); do
        [ -e "$1" ] && return 0
        sleep 0.1
    done
    fail "${1#"$RUN_DIR"/} did not appear within $2 s"
    return 1
}

# expect_bytes PATH EXPECTED: the file holds exactly EXPECTED, byte for byte.
expect_bytes() {
    local name=${1#"$RUN_DIR"/}
    if [ ! -f "$1" ]; then
        fail "$name is missing"
        return 1
    fi
    if ! cmp -s "$1" <(printf '%s' "$2"); then
        fail "$name differs from what was expected (- expected, + found, CR shown as ^M):"
        diff <(printf '%s' "$2" | cat -A) <(cat -A "$1") | sed 's/^/    /'
        return 1
    fi
}

# expect_lines PATH LINE...: the file holds exactly these lines, each ended by CR LF.
expect_lines() {
    local path=$1 expected; shift
    expected=$(crlf_lines "$@"; printf x)  # the x keeps the last line end through $( )
    expect_bytes "$path" "${expected%x}"
}

# expect_absent PATH: the tool did not write PATH.
expect_absent() {
    [ ! -e "$1" ] || fail "${1#"$RUN_DIR"/} was written"
}

# expect_site: ntparams.dat holds exactly the lines of SITE (what the scenario wrote, or what
# it changed in SITE to say what the tool should have saved).
expect_site() { expect_lines "$SITE_DIR/ntparams.dat" "${SITE[@]}"; }

# expect_no_job: no job batch file, and the driver never ran.
expect_no_job() {
    expect_absent "$SITE_DIR/kelm.bat"
    expect_absent "$RUN_DIR/driver-args.txt"
}

scenario_end() {
    local rc=$?
    [ $rc -eq 0 ] || [ $failures -gt 0 ] || fail "the scenario stopped with exit code $rc"
    local leftovers=0
    if [ -n "$TOOL_PID" ] && kill -0 "$TOOL_PID" 2>/dev/null; then leftovers=1; fi
    # A job batch file means a job may still run: its console and Notepad stay until ended.
    [ -f "$SITE_DIR/kelm.bat" ] && leftovers=1
    if [ $failures -gt 0 ]; then
        leftovers=1
        timeout 10 import -display "$DISPLAY" -window root "$RUN_DIR/failure.png" 2>/dev/null &&
            echo "screenshot: $RUN_DIR/failure.png"
        timeout 20 wine "$KELM_DRIVER" windows </dev/null >"$RUN_DIR/windows.txt" 2>/dev/null
        cat "$RUN_DIR/windows.txt"
    fi
    if [ $leftovers -eq 1 ]; then
        server_down
        if [ -n "$TOOL_PID" ]; then
            kill "$TOOL_PID" 2>/dev/null
            wait "$TOOL_PID" 2>/dev/null
        fi
    fi
    if [ $failures -gt 0 ]; then
        echo "SCENARIO $SCENARIO: $failures check(s) FAILED (${SECONDS} s); files in $RUN_DIR"
        exit 1
    fi
    echo "SCENARIO $SCENARIO: passed (${SECONDS} s)"
    exit 0
}

# ok_launches_job: the tool started, values changed in the dialog, OK; then the site parameter
# file, the job batch file, the arguments the driver received and Notepad on the output file.
ok_launches_job() {
    start_tool
    # The saved output file shows first: only then has the load filled the dialog, and the values
    # set after it are not overwritten.
    drive wait 15 "$DIALOG" text "$IDC_OUTPUT_FILE" 'T:\out\kelm.out' \
        set "$IDC_PROJECT" PLANT2 click "$IDC_TYPE_ONE_REPORT" set "$IDC_FILE_TO_VALIDATE" REPORT7 \
        click "$IDC_RUN_SILENT" set "$IDC_OUTPUT_FILE" 'T:\out\result.out' open "$IDC_OK" gone 10 "$DIALOG"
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

# scenario_main "$@": runs the scenario function named by the first argument.
scenario_main() {
    local name=$1
    if ! declare -F "scenario_$name" >/dev/null; then
        echo "unknown scenario: $name" >&2
        exit 2
    fi
    shift
    "scenario_$name" "$@"
}
