#!/usr/bin/env bash
# --setup --quiet, the silent one-click install for deployment tools, with the real
# tavrel-print-agent.exe under Wine in a prefix of its own: a stand-in task-scheduler tool, and
# Xvfb, where a message box would stay open and keep the run from ending (so a run that ends by
# itself showed none). Checks the step lines on standard output, the exit status, and that the
# agent answers /health; then a second run with the agent running, and a run whose agent cannot
# answer.
#
# Usage: tests/wine/setup_quiet_test.sh PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE
# Optional: WINEPREFIX names an initialised prefix to copy (faster than creating one).
set -uo pipefail

exe=${1:-}
stand_in=${2:-}
if [[ ! -f $exe || ! -f $stand_in ]]; then
    echo "usage: $0 PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE" >&2
    exit 2
fi
exe=$(realpath "$exe")
stand_in=$(realpath "$stand_in")

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools Xvfb wineboot curl python3
begin_own_prefix_test
export WINEDLLOVERRIDES="schtasks.exe=n"
trap end_own_prefix EXIT
trap 'exit 130' INT TERM

start_prefix_with_stand_in "$stand_in"
installed="C:\\users\\$user\\AppData\\Local\\Tavrel\\print-agent.exe"
install_folder=$profile/AppData/Local/Tavrel
downloads=$work/Downloads
mkdir -p "$downloads"
cp "$exe" "$downloads/tavrel-print-agent.exe"

# Runs the downloaded exe with --setup --quiet on port $2; output in $work/$1.out (carriage
# returns removed), status in $?. 124: still running after 60 s (a message box, say).
setup_quietly() {
    local name=$1 port=$2
    (cd "$downloads" && TAVREL_PRINT_AGENT_PORT=$port timeout 60 wine ./tavrel-print-agent.exe \
        --setup --quiet </dev/null >"$work/$name.raw" 2>"$work/$name.err")
    local status=$?
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
    return $status
}

# The first setup: every step, then the agent answers.
port=$(free_port)
setup_quietly first "$port"
status=$?
expected=$(printf '%s\n' \
    "copy: copied to $installed" \
    "auto-start: set up for $installed" \
    'Apps entry: listed as "Tavrel Print Agent"' \
    "start: started $installed" \
    "ready: the agent answers on http://127.0.0.1:$port/health")
if ((status != 0)); then
    fail setup_quiet_first "exit status $status: $(cat "$work/first.out" "$work/first.err")"
elif [[ $(cat "$work/first.out") != "$expected" ]]; then
    fail setup_quiet_first "output: $(cat "$work/first.out")"
elif [[ $(curl -s --max-time 5 "http://127.0.0.1:$port/health") != *'"autostart":true'* ]]; then
    fail setup_quiet_first "health: $(curl -s --max-time 5 "http://127.0.0.1:$port/health")"
elif ! cmp -s "$exe" "$install_folder/print-agent.exe"; then
    fail setup_quiet_first "no copy of the agent in $install_folder"
else
    pass setup_quiet_first
fi

# The Apps entry's quiet removal is the quiet --remove.
apps_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrelPrintAgent'
quiet_uninstall=$(timeout 60 wine reg query "$apps_key" /v QuietUninstallString </dev/null 2>&1 | tr -d '\r')
if [[ $quiet_uninstall != *"\"$installed\" --remove --quiet"* ]]; then
    fail setup_quiet_apps_entry "QuietUninstallString: $quiet_uninstall"
else
    pass setup_quiet_apps_entry
fi

# The same file again while its agent runs: nothing to copy, the agent keeps running.
setup_quietly again "$port"
status=$?
expected=$(printf '%s\n' \
    "copy: already installed: $installed" \
    "auto-start: set up for $installed" \
    'Apps entry: listed as "Tavrel Print Agent"' \
    "start: an agent already answers on the port; it keeps running" \
    "ready: the agent answers on http://127.0.0.1:$port/health")
if ((status != 0)); then
    fail setup_quiet_again "exit status $status: $(cat "$work/again.out" "$work/again.err")"
elif [[ $(cat "$work/again.out") != "$expected" ]]; then
    fail setup_quiet_again "output: $(cat "$work/again.out")"
else
    pass setup_quiet_again
fi

# A port held by a program that is no agent: the started agent cannot listen, nothing answers,
# and the run says so with status 1.
taken=$(free_port)
python3 -c 'import socket, sys, time
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); time.sleep(120)' "$taken" &
pids+=("$!")
for ((i = 0; i < 50; i++)); do
    curl -s --max-time 0.2 "http://127.0.0.1:$taken/" >/dev/null 2>&1
    (($? == 7)) || break  # 7: refused, not listening yet
    sleep 0.1
done
setup_quietly taken "$taken"
status=$?
last=$(tail -n 1 "$work/taken.out")
if ((status != 1)); then
    fail setup_quiet_not_answering "exit status $status: $(cat "$work/taken.out" "$work/taken.err")"
elif [[ $last != "NOT ready: no agent answers on http://127.0.0.1:$taken/health within 10 s (see "*")" ]]; then
    fail setup_quiet_not_answering "output: $(cat "$work/taken.out")"
else
    pass setup_quiet_not_answering
fi

echo "$passed passed, $failed failed"
((failed == 0))
