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
job_runner=${3:-}
if [[ ! -f $exe || ! -f $stand_in || ! -f $job_runner ]]; then
    echo "usage: $0 PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE PATH-TO-JOB-RUNNER-EXE" >&2
    exit 2
fi
exe=$(realpath "$exe")
stand_in=$(realpath "$stand_in")
job_runner=$(realpath "$job_runner")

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

# ---------------------------------------------------------------------------------------------
# As a deployment tool runs it: in a job object, output read through a pipe.

calls=$system32/tavrel-stand-in-calls.txt
log_file=$install_folder/print-agent.log
win_downloaded="Z:${downloads//\//\\}\\tavrel-print-agent.exe"

# Runs the downloaded exe with --setup --quiet on port $2 through the job runner in mode $3
# (breakaway-ok or no-breakaway; none: without a job), its standard output read through a pipe
# by a reader that gives up after 60 s; further arguments are environment settings for the run.
# Output in $work/$1.out; `setup_status` is the run's status, `reader_status` the reader's (124:
# the pipe stayed open after the run had ended).
setup_in_job() {
    local name=$1 port=$2 mode=$3
    shift 3
    local runner=("$job_runner" "$mode")
    [[ $mode == none ]] && runner=()
    (cd "$downloads" && env TAVREL_PRINT_AGENT_PORT="$port" "$@" timeout 60 wine "${runner[@]}" \
        "$win_downloaded" --setup --quiet </dev/null 2>"$work/$name.err" |
        timeout 60 cat >"$work/$name.raw"
    echo "${PIPESTATUS[0]} ${PIPESTATUS[1]}" >"$work/$name.status")
    read -r setup_status reader_status <"$work/$name.status"
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
}

# True when something answers /health on port $1, asked for up to 5 s.
answers_within_5s() {
    for ((i = 0; i < 50; i++)); do
        curl -s --max-time 1 "http://127.0.0.1:$1/health" | grep -q '"ok":true' && return 0
        sleep 0.1
    done
    return 1
}

# True when nothing answers on port $1 any more, within 5 s.
silent_within_5s() {
    for ((i = 0; i < 50; i++)); do
        curl -s --max-time 1 "http://127.0.0.1:$1/health" >/dev/null || return 0
        sleep 0.1
    done
    return 1
}

# Stops the agent on port $1, so that the next case finds none near its port.
stop_agent() {
    timeout 60 wine "$install_folder/print-agent.exe" --stop --port "$1" </dev/null >/dev/null 2>&1
}
stop_agent "$port"

# Through the logon task: the stand-in tool starts the task's command as the Task Scheduler does.
job_port=$(free_port)
rm -f "$calls"
setup_in_job task_in_job "$job_port" breakaway-ok
expected=$(printf '%s\n' \
    "copy: already installed: $installed" \
    "auto-start: set up for $installed" \
    'Apps entry: listed as "Tavrel Print Agent"' \
    "start: started $installed" \
    "ready: the agent answers on http://127.0.0.1:$job_port/health")
if ((setup_status != 0)); then
    fail setup_in_job_task "exit status $setup_status: $(cat "$work/task_in_job.out" "$work/task_in_job.err")"
elif ((reader_status != 0)); then
    fail setup_in_job_task "the reader saw no end of the output (status $reader_status)"
elif [[ $(cat "$work/task_in_job.out") != "$expected" ]]; then
    fail setup_in_job_task "output: $(cat "$work/task_in_job.out")"
elif ! answers_within_5s "$job_port"; then
    fail setup_in_job_task "the agent ended with the installer's job"
elif ! grep -qxF "/Run|/TN|$task_name" <(tr -d '\r' <"$calls"); then
    fail setup_in_job_task "the task was not run: $(cat "$calls")"
elif ! grep -qF "] the agent $installed was started through its Scheduled Task \"$task_name\"" "$log_file"; then
    fail setup_in_job_task "log: $(tail -n 5 "$log_file")"
else
    pass setup_in_job_task
fi
stop_agent "$job_port"

# The task is in place but the Task Scheduler does not run it (a disabled task, say): the agent
# is started directly, apart from the installer, and the log says why.
job_port=$(free_port)
setup_in_job task_refused "$job_port" breakaway-ok TAVREL_STAND_IN_REFUSE_RUN=1
if ((setup_status != 0)); then
    fail setup_in_job_task_refused "exit status $setup_status: $(cat "$work/task_refused.out" "$work/task_refused.err")"
elif ((reader_status != 0)); then
    fail setup_in_job_task_refused "the reader saw no end of the output (status $reader_status)"
elif [[ $(tail -n 2 "$work/task_refused.out") != "start: started $installed"$'\n'"ready: the agent answers on http://127.0.0.1:$job_port/health" ]]; then
    fail setup_in_job_task_refused "output: $(cat "$work/task_refused.out")"
elif ! answers_within_5s "$job_port"; then
    fail setup_in_job_task_refused "the agent ended with the installer's job"
elif ! grep -qF "] the Scheduled Task \"$task_name\" could not be started now (ERROR: The task has been disabled.)" "$log_file" ||
    ! grep -qF "] the agent $installed was started directly, apart from this program" "$log_file"; then
    fail setup_in_job_task_refused "log: $(tail -n 5 "$log_file")"
else
    pass setup_in_job_task_refused
fi
stop_agent "$job_port"

# Without the task (refused), through the Startup-folder launcher, which this program starts:
# read through a pipe only, then also in a job.
rm -f "$system32/tavrel-stand-in-tasks/$task_name.xml"
for mode in none breakaway-ok; do
    name=launcher_$mode
    job_port=$(free_port)
    setup_in_job "$name" "$job_port" "$mode" TAVREL_STAND_IN_REFUSE=1
    if ((setup_status != 0)); then
        fail "setup_piped_launcher_$mode" "exit status $setup_status: $(cat "$work/$name.out" "$work/$name.err")"
    elif ((reader_status != 0)); then
        fail "setup_piped_launcher_$mode" "the reader saw no end of the output (status $reader_status)"
    elif [[ $(tail -n 2 "$work/$name.out") != "start: started $installed"$'\n'"ready: the agent answers on http://127.0.0.1:$job_port/health" ]]; then
        fail "setup_piped_launcher_$mode" "output: $(cat "$work/$name.out")"
    elif ! answers_within_5s "$job_port"; then
        fail "setup_piped_launcher_$mode" "the agent ended with the installer"
    elif ! grep -qF "] the agent $installed was started the way its Startup-folder launcher does, apart from this program" "$log_file"; then
        fail "setup_piped_launcher_$mode" "log: $(tail -n 5 "$log_file")"
    else
        pass "setup_piped_launcher_$mode"
    fi
    stop_agent "$job_port"
done

# A job that lets no process leave it: the agent is started inside it all the same, so that the
# run is ready, and says so; ending the job ends the agent. (The job runner's end of the job is
# real: what the cases above see running was outside it.)
job_port=$(free_port)
setup_in_job launcher_no_breakaway "$job_port" no-breakaway TAVREL_STAND_IN_REFUSE=1
if ((setup_status != 0)); then
    fail setup_in_job_no_breakaway "exit status $setup_status: $(cat "$work/launcher_no_breakaway.out" "$work/launcher_no_breakaway.err")"
elif ((reader_status != 0)); then
    fail setup_in_job_no_breakaway "the reader saw no end of the output (status $reader_status)"
elif ! grep -qxF "ready: the agent answers on http://127.0.0.1:$job_port/health" "$work/launcher_no_breakaway.out"; then
    fail setup_in_job_no_breakaway "output: $(cat "$work/launcher_no_breakaway.out")"
elif ! grep -qF "] the agent $installed was started the way its Startup-folder launcher does, inside the job object this program runs in, which lets no program leave it" "$log_file"; then
    fail setup_in_job_no_breakaway "log: $(tail -n 5 "$log_file")"
elif ! silent_within_5s "$job_port"; then
    fail setup_in_job_no_breakaway "the agent outlived a job it could not leave"
else
    pass setup_in_job_no_breakaway
fi

# Windows without VBScript: the Run value's command, the agent under its own supervisor, is what
# this program starts (the launcher left by the case above cannot run any more).
rm -f "$system32/vbscript.dll"
job_port=$(free_port)
setup_in_job run_value_in_job "$job_port" breakaway-ok TAVREL_STAND_IN_REFUSE=1
if ((setup_status != 0)); then
    fail setup_in_job_run_value "exit status $setup_status: $(cat "$work/run_value_in_job.out" "$work/run_value_in_job.err")"
elif ((reader_status != 0)); then
    fail setup_in_job_run_value "the reader saw no end of the output (status $reader_status)"
elif [[ $(tail -n 2 "$work/run_value_in_job.out") != "start: started $installed"$'\n'"ready: the agent answers on http://127.0.0.1:$job_port/health" ]]; then
    fail setup_in_job_run_value "output: $(cat "$work/run_value_in_job.out")"
elif ! answers_within_5s "$job_port"; then
    fail setup_in_job_run_value "the agent ended with the installer's job"
elif ! grep -qF "] the agent $installed was started the way its Run value does, apart from this program" "$log_file"; then
    fail setup_in_job_run_value "log: $(tail -n 5 "$log_file")"
# The port is in the settings file, not on the supervisor's command line.
elif ! pgrep -f -- "print-agent.exe --supervise --hidden --installed" >/dev/null; then
    fail setup_in_job_run_value "no supervisor runs: $(pgrep -af print-agent)"
else
    pass setup_in_job_run_value
fi
stop_agent "$job_port"

echo "$passed passed, $failed failed"
((failed == 0))
