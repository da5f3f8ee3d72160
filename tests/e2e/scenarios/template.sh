#!/usr/bin/env bash
# The dialog as built: every control of the running dialog against the template's table.
. "$(dirname "$0")/../lib.sh"

# match_lines FOUND EXPECTED: FOUND has exactly the lines of EXPECTED (comments left out), each
# matching its expected line as a shell pattern ("?*" stands for a text of the implementer's).
match_lines() {
    local -a found expected
    mapfile -t found <"$1"
    mapfile -t expected < <(grep -v '^#' "$2")
    local i n=${#expected[@]} bad=0
    [ ${#found[@]} -gt $n ] && n=${#found[@]}
    for ((i = 0; i < n; i++)); do
        # shellcheck disable=SC2053  # the right side is a pattern
        [[ "${found[i]-}" == ${expected[i]-} ]] && continue
        [ $bad -eq 0 ] && fail "the dialog differs from its template:"
        bad=1
        echo "    line $((i + 1)) expected: ${expected[i]-(none)}"
        echo "    line $((i + 1))    found: ${found[i]-(none)}"
    done
    return $bad
}

# name_controls: the driver's lines with each leading control number replaced by its name.
name_controls() {
    local line number
    while IFS= read -r line; do
        number=${line%% *}
        if [ -n "${CONTROL_NAME[$number]:-}" ]; then
            line="${CONTROL_NAME[$number]} ${line#* }"
        fi
        printf '%s\n' "$line"
    done
}

# The site leaves the project name, the file to validate and the output file empty, so that the
# controls show no text the template does not give them. A radio button's tab stop goes with its
# check (the system moves it to the checked button of a group), so the saved type is ALL, whose
# button holds the tab stop in the template, as IDC_TASK_PID does for the Task group.
scenario_dialog_template() {
    scenario_begin dialog_template
    SITE[6]='' SITE[8]=ALL SITE[9]='' SITE[10]='' SITE[13]=NO
    write_site "$SITE_DIR"
    start_tool
    # All checked: the load has run. Then the controls, then out.
    drive wait 15 "$DIALOG" checked "$IDC_TYPE_ALL" 1 controls click "$IDC_CANCEL" gone 5 "$DIALOG"
    grep -v '^kelmdrv: ' "$DRIVE_OUT" | name_controls >"$RUN_DIR/controls.txt"
    match_lines "$RUN_DIR/controls.txt" "$e2e_lib_dir/dialog_template.txt"
    tool_ends 5
    expect_site
}

scenario_main "$@"
