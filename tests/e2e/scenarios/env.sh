#!/usr/bin/env bash
# A defined environment variable that differs from the saved setting brings a question at load.
. "$(dirname "$0")/../lib.sh"

# The cases: the saved type and item, the environment, the variable named in the question, and
# what the dialog shows after YES (the saved settings: a variable is never applied).
#   full_short   a saved FULL against RDB_VALIDATION=SHORT: Full stays checked, Short does not
#   no_full      a saved NO is compared as read, so FULL differs; then it shows as Full
#   item_domain  with ONE_DOMAIN only domain_to_val is compared (RDB_VALIDATION differs in case
#                only, report_to_val is not looked at); Domain and the saved item show
env_case() {
    case $1 in
        full_short)
            SITE[8]=FULL env_vars=(RDB_VALIDATION=SHORT) variable=RDB_VALIDATION
            shows=(checked "$IDC_TYPE_FULL" 1 checked "$IDC_TYPE_SHORT" 0 enabled "$IDC_FILE_TO_VALIDATE" 0) ;;
        no_full)
            SITE[8]=NO env_vars=(RDB_VALIDATION=FULL) variable=RDB_VALIDATION
            shows=(checked "$IDC_TYPE_FULL" 1 enabled "$IDC_FILE_TO_VALIDATE" 0) ;;
        item_domain)
            SITE[8]=ONE_DOMAIN SITE[10]=PIPING
            env_vars=(RDB_VALIDATION=one_domain domain_to_val=VALVES report_to_val=OTHER)
            variable=domain_to_val
            shows=(text "$IDC_FILE_TO_VALIDATE" PIPING checked "$IDC_TYPE_ONE_DOMAIN" 1 enabled "$IDC_FILE_TO_VALIDATE" 1) ;;
        *) echo "unknown case: $1" >&2; exit 2 ;;
    esac
    write_site "$SITE_DIR"
}

question() {
    echo "Warning! Potential conflict with existing $1 environment variable.  Do you wish to continue?"
}

# env_yes CASE: YES goes on, and the dialog shows the saved settings.
scenario_env_yes() {
    scenario_begin "env_yes_$1"
    env_case "$1"
    start_tool "${env_vars[@]}"
    drive box 15 "Environment variable problem" "$(question "$variable")" yes \
        wait 5 "$DIALOG" "${shows[@]}" click "$IDC_CANCEL" gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

# NO ends the tool without a job and without saving.
scenario_env_no() {
    scenario_begin env_no
    env_case full_short
    start_tool "${env_vars[@]}"
    drive box 15 "Environment variable problem" "$(question RDB_VALIDATION)" no gone 5 "$DIALOG"
    tool_ends 5
    expect_site
    expect_no_job
}

scenario_main "$@"
