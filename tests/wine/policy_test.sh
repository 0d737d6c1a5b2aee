#!/usr/bin/env bash
# The machine's policy under HKLM\SOFTWARE\Policies\Tavrel\PrintAgent with the real
# tavrel-print-agent.exe under Wine, in a prefix of its own (the values are machine-wide there):
# written with `wine reg add`, they win over the command line, the environment and the user's
# settings file, and the banner, --status and the status page show them as "(policy)" without
# showing the token. A value of the wrong type stops the agent with the value's name.
#
# Usage: tests/wine/policy_test.sh PATH-TO-EXE
# Optional: WINEPREFIX names an initialised prefix to copy (faster than creating one).
set -uo pipefail

exe=${1:-}
if [[ ! -f $exe ]]; then
    echo "usage: $0 PATH-TO-EXE" >&2
    exit 2
fi
exe=$(realpath "$exe")

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools wineboot curl
begin_own_prefix_test
trap end_own_prefix EXIT
trap 'exit 130' INT TERM
prepare_own_prefix

policy_key='HKLM\SOFTWARE\Policies\Tavrel\PrintAgent'
user=$(id -un)
settings_folder=$WINEPREFIX/drive_c/users/$user/AppData/Local/Tavrel
policy_port=$(free_port)
secret=Zq7-policy-secret

reg_add() {
    timeout 60 wine reg add "$policy_key" "$@" /f </dev/null >>"$work/reg.out" 2>&1
}

reg_add /v Port /t REG_DWORD /d "$policy_port"
reg_add /v Token /t REG_SZ /d "$secret"
reg_add /v Origins /t REG_MULTI_SZ /d 'https://policy-a.example\0https://policy-b.example'
# The user's own settings, which the policy overrides.
mkdir -p "$settings_folder"
printf 'port = %s\r\ntoken = from-file\r\norigins = https://file.example\r\n' "$(free_port)" \
    >"$settings_folder/print-agent.conf"

TAVREL_PRINT_AGENT_TOKEN=from-environment wine "$exe" --token from-command-line \
    --allow-origin https://cmd.example </dev/null >"$work/agent.out" 2>"$work/agent.err" &
agent_pid=$!
pids+=("$agent_pid")
if ! wait_for_http "$policy_port"; then
    fail policy_port "nothing answers on the policy's port $policy_port: $(cat "$work/agent.out")"
    echo "policy: $passed passed, $failed failed"
    exit 1
fi
pass policy_port

banner=$(tr -d '\r' <"$work/agent.out")
for line in "listening on http://127.0.0.1:$policy_port (policy)" \
    "allowed origins: tavrelpos.com, *.tavrelpos.com, localhost, https://policy-a.example, https://policy-b.example (policy)" \
    "token: required (policy)"; do
    if grep -qF "$line" <<<"$banner"; then
        pass "banner: $line"
    else
        fail banner "no line \"$line\" in: $banner"
    fi
done

code() {
    curl -s -o /dev/null -w '%{http_code}' --max-time 5 "$@"
}
if [[ $(code -H "x-tavrel-print-token: $secret" "http://127.0.0.1:$policy_port/health") == 200 &&
    $(code -H 'x-tavrel-print-token: from-command-line' "http://127.0.0.1:$policy_port/health") == 401 &&
    $(code -H 'x-tavrel-print-token: from-file' "http://127.0.0.1:$policy_port/health") == 401 ]]; then
    pass policy_token_wins
else
    fail policy_token_wins "the policy's token is not the one in force"
fi
if [[ $(code -X OPTIONS -H 'Origin: https://policy-b.example' "http://127.0.0.1:$policy_port/print") == 204 &&
    $(code -X OPTIONS -H 'Origin: https://cmd.example' "http://127.0.0.1:$policy_port/print") == 403 &&
    $(code -X OPTIONS -H 'Origin: https://file.example' "http://127.0.0.1:$policy_port/print") == 403 ]]; then
    pass policy_origins_win
else
    fail policy_origins_win "the policy's origins are not the ones in force"
fi

page=$(curl -s --max-time 5 "http://127.0.0.1:$policy_port/?token=$secret")
if grep -qF "127.0.0.1:$policy_port (policy)<" <<<"$page" && grep -qF ">Required (policy)<" <<<"$page"; then
    pass status_page
else
    fail status_page "$page"
fi

timeout 60 wine "$exe" --status </dev/null >"$work/status.out" 2>"$work/status.err"
status=$(tr -d '\r' <"$work/status.out")
expected_section="Machine policy
  port: $policy_port (policy)
  token: required (policy)
  allowed origins: https://policy-a.example, https://policy-b.example (policy)"
if [[ $status == *"$expected_section"* && $status != *"$secret"* ]]; then
    pass status_command
else
    fail status_command "$status"
fi

stop_process "$agent_pid" 100
wait "$agent_pid" 2>/dev/null

# A Port that is no number stops the agent, naming the value.
timeout 60 wine reg delete "$policy_key" /v Port /f </dev/null >>"$work/reg.out" 2>&1
reg_add /v Port /t REG_SZ /d 18000
timeout 60 wine "$exe" --port "$(free_port)" </dev/null >"$work/wrong_type.out" 2>&1
wrong_status=$?
if ((wrong_status == 1)) && tr -d '\r' <"$work/wrong_type.out" | grep -qF \
    "] machine policy HKLM\\SOFTWARE\\Policies\\Tavrel\\PrintAgent, value Port: is not a REG_DWORD — nothing was started or changed: mend the policy"; then
    pass wrong_type
else
    fail wrong_type "exit status $wrong_status: $(cat "$work/wrong_type.out")"
fi

echo "policy: $passed passed, $failed failed"
((failed == 0))
