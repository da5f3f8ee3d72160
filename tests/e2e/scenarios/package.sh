#!/usr/bin/env bash
# The package as a site gets it: unpacked into the product bin directory of a fresh Wine prefix
# that has nothing else of this build, its programs run the launch scenario.
. "$(dirname "$0")/../lib.sh"

scenario_launch_from_package() {
    scenario_begin package_launch
    : "${KELM_PACKAGE:?set by the ctest registration}"
    # The prefix of a machine that has never seen this build; its server ends with the scenario.
    export WINEPREFIX=$E2E_ROOT/package-prefix
    trap 'rc=$?; server_down; (exit $rc); scenario_end' EXIT
    rm -rf "$WINEPREFIX"
    prefix_up || { fail "the fresh prefix could not be made"; exit 1; }
    server_up
    map_drive t "$RUN_DIR"
    set_pathname 'T:\kvr\' || fail "could not set the registry value PathName"

    unzip -q -o "$KELM_PACKAGE" -d "$SITE_DIR" || { fail "$KELM_PACKAGE could not be unpacked"; exit 1; }
    local name
    for name in kelm.exe kvrmount.dll kfadmin.exe kvrmount.tab SETUP.TXT; do
        [ -f "$SITE_DIR/$name" ] || fail "the package holds no $name"
    done
    grep -q $'\r$' "$SITE_DIR/SETUP.TXT" || fail "SETUP.TXT has no CR LF line ends"
    KELM_BIN=$SITE_DIR
    ok_launches_job
}

scenario_main "$@"
