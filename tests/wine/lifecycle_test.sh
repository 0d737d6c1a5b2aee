#!/usr/bin/env bash
# The rest of the agent's life on a till, with the real tavrel-print-agent.exe under Wine in a
# prefix of its own: --stop, the upgrade by a double click on a newer download while the
# installed agent runs (with a print held open across it), and the upgrade that fails because the
# running agent does not stop. A stand-in task-scheduler tool records where auto-start points;
# Xvfb shows the one-click message boxes.
#
# Usage: tests/wine/lifecycle_test.sh PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE PATH-TO-TCP-SINK
# Optional: WINEPREFIX names an initialised prefix to copy (faster than creating one).
set -uo pipefail

exe=${1:-}
stand_in=${2:-}
sink_program=${3:-}
if [[ ! -f $exe || ! -f $stand_in || ! -x $sink_program ]]; then
    echo "usage: $0 PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE PATH-TO-TCP-SINK" >&2
    exit 2
fi
exe=$(realpath "$exe")
stand_in=$(realpath "$stand_in")
sink_program=$(realpath "$sink_program")

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools Xvfb xdotool wineboot curl iconv
version=$(expected_version) || exit 2
begin_own_prefix_test
export WINEDLLOVERRIDES="schtasks.exe=n"
frozen=""

cleanup() {
    [[ -n $frozen ]] && kill -CONT "$frozen" 2>/dev/null
    end_own_prefix
}
trap cleanup EXIT
trap 'exit 130' INT TERM

health() {
    curl -s --max-time 3 "http://127.0.0.1:$1/health"
}

# Waits up to $2 tenths of a second for file $1 to hold the text $3.
wait_for_text() {
    for ((i = 0; i < $2; i++)); do
        grep -qF -- "$3" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

# The copy set aside is deleted once its process has ended, by the upgrade or the new agent.
wait_for_gone() {
    for ((i = 0; i < 50; i++)); do
        [[ -e $1 ]] || return 0
        sleep 0.1
    done
    return 1
}

# The process of the installed copy (a Windows program under Wine has its path in its command
# line); empty when none runs.
# The installed agent, not its supervisor: the upgrade starts it as auto-start does, through
# the task's windowless starter and the supervising start (print-agent.exe --supervise).
installed_agent_pid() {
    pgrep -f 'AppData.Local.Tavrel.print-agent\.exe --hidden' | head -n 1
}
installed_supervisor_pid() {
    pgrep -f 'AppData.Local.Tavrel.print-agent\.exe --supervise' | head -n 1
}

# Closes the one-click message box with Return and gives the run's exit status.
close_box_and_wait() {
    local pid=$1 window=""
    for ((i = 0; i < 600; i++)); do
        window=$(xdotool search --name '^Tavrel Print Agent$' 2>/dev/null | head -n 1)
        [[ -n $window ]] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    [[ -n $window ]] || return 99
    sleep 0.5
    xdotool key --window "$window" Return 2>/dev/null
    wait_for_exit "$pid" 100 || return 98
    wait "$pid"
}

# ---------------------------------------------------------------------------------------------
# Xvfb, the prefix, the stand-in tool

start_prefix_with_stand_in "$stand_in"
definition=$system32/tavrel-stand-in-definition.xml
install_folder=$profile/AppData/Local/Tavrel
installed=$install_folder/print-agent.exe
win_installed="C:\\users\\$user\\AppData\\Local\\Tavrel\\print-agent.exe"
# The auto-start runs the windowless starter beside the installed copy.
win_installed_starter=${win_installed%.exe}-start.exe
log=$install_folder/print-agent.log
downloads=$work/Downloads
mkdir -p "$downloads" "$install_folder"

port=$(free_port)
start_sink "$sink_program" jobs

# The installed agent as auto-start runs it: the copy in the install folder, registered.
cp "$exe" "$installed"
start_installed_agent() {
    (cd "$install_folder" && exec wine "$installed" --hidden --log "$win_installed.log" \
        --port "$port" --installed </dev/null >>"$work/installed.out" 2>&1) &
    pids+=($!)
    old_pid=$!
}

# ---------------------------------------------------------------------------------------------
# --stop

start_installed_agent
if ! wait_for_http "$port"; then
    fail stop_command "the installed agent does not answer: $(cat "$work/installed.out")"
else
    (cd "$install_folder" && timeout 60 wine "$installed" --stop --port "$port" </dev/null \
        >"$work/stop.out" 2>&1)
    status=$?
    if ((status != 0)) || ! grep -qF "] Stopped the agent on port $port." "$work/stop.out"; then
        fail stop_command "exit status $status: $(cat "$work/stop.out")"
    elif ! wait_for_exit "$old_pid" 50; then
        fail stop_command "the agent still runs"
    elif ! wait "$old_pid"; then
        fail stop_command "the agent ended with a status other than 0"
    elif ! grep -qF "] stopped: stop requested (--stop)" "$install_folder/print-agent.exe.log"; then
        fail stop_command "no stopped line: $(cat "$install_folder/print-agent.exe.log")"
    else
        pass stop_command
    fi
fi
# --stop while a 2 MiB job goes to a printer at a receipt printer's pace (about 180 KB/s, so over
# 11 s): the page gets its answer, every byte reaches the printer, and --stop reports a clean
# stop. (Wine cannot tell how much the printer has acknowledged, so there the agent's part ends
# once the system has taken the bytes; on Windows the stop waits while the printer takes them.)
main_sink_port=$sink_port
start_sink "$sink_program" slow_jobs --receipt-printer-pace
slow_port=$sink_port
sink_port=$main_sink_port
head -c $((2 * 1024 * 1024)) /dev/urandom >"$work/large-job.bin"
printf '{"printer":{"ip":"127.0.0.1","port":%d},"jobId":"slow-stop","dataBase64":"%s"}' \
    "$slow_port" "$(base64 -w0 "$work/large-job.bin")" >"$work/large-job.json"
start_installed_agent
if ! wait_for_http "$port"; then
    fail stop_slow_print "the installed agent does not answer: $(cat "$work/installed.out")"
else
    curl -s --max-time 120 -o "$work/slow-answer.json" -w '%{http_code}' \
        -H 'Origin: http://localhost:3000' -H 'Content-Type: application/json' \
        --data-binary "@$work/large-job.json" "http://127.0.0.1:$port/print" \
        >"$work/slow-status.txt" 2>&1 &
    curl_pid=$!
    sleep 2  # the body is in, and the bytes are on their way to the printer
    (cd "$install_folder" && timeout 120 wine "$installed" --stop --port "$port" </dev/null \
        >"$work/stop_slow.out" 2>&1)
    status=$?
    wait "$curl_pid"
    for ((i = 0; i < 300; i++)); do
        [[ -f $work/slow_jobs/job-000001.bin ]] && break
        sleep 0.1
    done
    if [[ $(cat "$work/slow-status.txt") != 200 ]]; then
        fail stop_slow_print "answer $(cat "$work/slow-status.txt"): $(cat "$work/slow-answer.json")"
    elif ! cmp -s "$work/large-job.bin" "$work/slow_jobs/job-000001.bin"; then
        fail stop_slow_print "the printer got $(wc -c <"$work/slow_jobs/job-000001.bin" 2>/dev/null) bytes"
    elif ((status != 0)) || ! grep -qF "] Stopped the agent on port $port." "$work/stop_slow.out" ||
        grep -qF "cut off" "$work/stop_slow.out"; then
        fail stop_slow_print "--stop: exit status $status: $(cat "$work/stop_slow.out")"
    elif ! wait_for_exit "$old_pid" 50 || ! wait "$old_pid"; then
        fail stop_slow_print "the agent did not end with status 0"
    else
        pass stop_slow_print
    fi
fi
(cd "$install_folder" && timeout 60 wine "$installed" --stop --port "$port" </dev/null \
    >"$work/stop_none.out" 2>&1)
status=$?
if ((status != 1)) ||
    ! grep -qF "] No agent of this user is running on port $port — nothing to stop." \
        "$work/stop_none.out"; then
    fail stop_nothing "exit status $status: $(cat "$work/stop_none.out")"
else
    pass stop_nothing
fi

# ---------------------------------------------------------------------------------------------
# Upgrade by double click, a print held open across it

(cd "$install_folder" && timeout 60 wine "$installed" --install </dev/null >"$work/install.out" 2>&1)
start_installed_agent
wait_for_http "$port" || fail upgrade "the installed agent does not answer"
# A different build: the same program with bytes appended.
cp "$exe" "$downloads/tavrel-print-agent.exe"
printf 'a newer build' >>"$downloads/tavrel-print-agent.exe"
# Wine's copy carries no alternate data stream along (and keeps none: "file:Zone.Identifier" is a
# file of that name beside it). Planted where the new copy lands, it stands for the download mark
# that the copy keeps on Windows, which the upgrade must delete.
printf '[ZoneTransfer]\r\nZoneId=3\r\n' >"$installed:Zone.Identifier"

job=$(for i in $(seq 1 400); do printf 'receipt line %d\n' "$i"; done)
data=$(printf '%s' "$job" | od -An -tu1 -v | tr -s ' \n' ',,' | sed 's/^,//; s/,$//')
body="{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$sink_port},\"data\":[$data]}"
half=$((${#body} / 2))
exec 3<>"/dev/tcp/127.0.0.1/$port"
printf 'POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "${#body}" "${body:0:half}" >&3

(cd "$downloads" && TAVREL_PRINT_AGENT_PORT=$port exec wine ./tavrel-print-agent.exe \
    </dev/null >"$work/upgrade.out" 2>&1) &
click_pid=$!
pids+=("$click_pid")
# The old agent has been asked to stop and waits for the print under way.
wait_for_text "$log" 300 "upgrading the running agent" || fail upgrade "no upgrade began: $(cat "$log")"
sleep 2
if ! kill -0 "$old_pid" 2>/dev/null; then
    fail upgrade_print_held "the old agent ended with a print under way"
else
    pass upgrade_print_held
fi
printf '%s' "${body:half}" >&3
answer=$(timeout 30 cat <&3)
exec 3<&-
if [[ $answer != "HTTP/1.1 200 "* ]]; then
    fail upgrade_print_answered "answer: $answer"
else
    pass upgrade_print_answered
fi
for ((i = 0; i < 100; i++)); do
    [[ -f $work/jobs/job-000001.bin ]] && break
    sleep 0.1
done
if [[ $(cat "$work/jobs/job-000001.bin" 2>/dev/null) != "$job" ]]; then
    fail upgrade_print_whole "the sink got: $(wc -c <"$work/jobs/job-000001.bin" 2>/dev/null) bytes"
else
    pass upgrade_print_whole
fi

close_box_and_wait "$click_pid"
status=$?
new_pid=$(installed_agent_pid)
new_supervisor=$(installed_supervisor_pid)
if ((status != 0)); then
    fail upgrade "exit status $status: $(tail -n 20 "$log")"
elif ! cmp -s "$downloads/tavrel-print-agent.exe" "$installed"; then
    fail upgrade "the install folder does not hold the new file"
elif kill -0 "$old_pid" 2>/dev/null; then
    fail upgrade "the old agent still runs"
elif [[ -z $new_pid || $(health "$port") != *'"ok":true'* ]]; then
    fail upgrade "no new agent answers: $(health "$port")"
elif ! grep -qF "] upgraded: the new agent answers on port $port" "$log"; then
    fail upgrade "$(tail -n 20 "$log")"
elif [[ -e $installed.old ]] && ! wait_for_gone "$installed.old"; then
    fail upgrade "the old copy was left beside the new one"
elif ! iconv -f UTF-16LE -t UTF-8 "$definition" | grep -qxF "      <Command>$win_installed_starter</Command>"; then
    fail upgrade "auto-start does not point at the install folder: $(iconv -f UTF-16LE -t UTF-8 "$definition")"
elif [[ ! -e $system32/tavrel-stand-in-tasks/$task_name.xml ]]; then
    fail upgrade "no task named $task_name: $(ls "$system32/tavrel-stand-in-tasks")"
else
    pass upgrade
fi
if [[ -e $installed:Zone.Identifier ]]; then
    fail upgrade_download_mark "the upgraded copy still carries Zone.Identifier"
else
    pass upgrade_download_mark
fi
wait "$old_pid"
status=$?
((status == 0)) && pass upgrade_old_agent_exit || fail upgrade_old_agent_exit "status $status"

# The same file double-clicked again: nothing changes, nothing starts.
before=$(md5sum <"$installed")
(cd "$downloads" && TAVREL_PRINT_AGENT_PORT=$port exec wine ./tavrel-print-agent.exe \
    </dev/null >"$work/again.out" 2>&1) &
again_pid=$!
pids+=("$again_pid")
close_box_and_wait "$again_pid"
status=$?
if ((status != 0)); then
    fail same_file_again "exit status $status: $(tail -n 10 "$log")"
elif [[ $(installed_agent_pid) != "$new_pid" || $(installed_supervisor_pid) != "$new_supervisor" ]] ||
    (($(pgrep -fc 'AppData.Local.Tavrel.print-agent\.exe --hidden') != 1)) ||
    (($(pgrep -fc 'AppData.Local.Tavrel.print-agent\.exe --supervise') > 1)) ||
    pgrep -f 'Downloads.tavrel-print-agent\.exe' >/dev/null; then
    fail same_file_again "the agents changed: $(pgrep -fa 'print-agent\.exe')"
elif [[ $(md5sum <"$installed") != "$before" ]]; then
    fail same_file_again "the installed copy changed"
else
    pass same_file_again
fi

# ---------------------------------------------------------------------------------------------
# The running agent does not stop in time (frozen): everything stays as it was.

frozen=$new_pid
kill -STOP "$frozen"
current=$(md5sum <"$installed")
printf 'yet another build' >>"$downloads/tavrel-print-agent.exe"
(cd "$downloads" && TAVREL_PRINT_AGENT_PORT=$port exec wine ./tavrel-print-agent.exe \
    </dev/null >"$work/stuck.out" 2>&1) &
stuck_pid=$!
pids+=("$stuck_pid")
close_box_and_wait "$stuck_pid"
status=$?
if ((status != 1)); then
    fail upgrade_not_stopping "exit status $status: $(tail -n 10 "$log")"
elif [[ $(md5sum <"$installed") != "$current" || -e $installed.old ]]; then
    fail upgrade_not_stopping "the installed copy was not put back"
elif ! kill -0 "$frozen" 2>/dev/null; then
    fail upgrade_not_stopping "the old agent is gone"
elif ! grep -qF "] upgrade failed: the running agent did not stop within 15 seconds; it keeps running" "$log"; then
    fail upgrade_not_stopping "$(tail -n 10 "$log")"
elif ! iconv -f UTF-16LE -t UTF-8 "$definition" | grep -qxF "      <Command>$win_installed_starter</Command>"; then
    fail upgrade_not_stopping "auto-start does not point at the install folder"
else
    pass upgrade_not_stopping
fi
kill -CONT "$frozen"
frozen=""

# ---------------------------------------------------------------------------------------------
# Settings > Apps, and its uninstall command

wait_for_exit "$new_pid" 200
apps_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrelPrintAgent'
wine reg query "$apps_key" </dev/null 2>/dev/null | tr -d '\r' >"$work/apps_entry.txt"
size_kib=$((($(stat -c %s "$installed") + 1023) / 1024))
missing=""
for expected in \
    "    DisplayName    REG_SZ    Tavrel Print Agent" \
    "    DisplayVersion    REG_SZ    $version" \
    "    Publisher    REG_SZ    Tavrel" \
    "    InstallLocation    REG_SZ    ${win_installed%\\*}" \
    "    DisplayIcon    REG_SZ    $win_installed,0" \
    "    EstimatedSize    REG_DWORD    $(printf '0x%x' "$size_kib")" \
    "    NoModify    REG_DWORD    0x1" \
    "    NoRepair    REG_DWORD    0x1" \
    "    UninstallString    REG_SZ    \"$win_installed\" --remove" \
    "    QuietUninstallString    REG_SZ    \"$win_installed\" --remove --quiet"; do
    grep -qxF -- "$expected" "$work/apps_entry.txt" || missing+="[$expected] "
done
if [[ -n $missing ]]; then
    fail apps_entry "missing $missing in: $(cat "$work/apps_entry.txt")"
else
    pass apps_entry
fi

# Its uninstall command, as Settings runs it: the installed copy itself, while its agent runs.
start_installed_agent
wait_for_http "$port" || fail remove "the installed agent does not answer"
cp "$installed" "$work/removed-copy.exe"
(cd "$work" && timeout 120 wine "$installed" --remove --port "$port" </dev/null \
    >"$work/remove.out" 2>&1)
status=$?
# Whatever --remove started would still run now: no process may name the parked file (a hidden
# command interpreter that waits, then deletes it, would).
ps -eo args >"$work/after_remove.ps"
temp_folder=$profile/Temp
parked=$(compgen -G "$temp_folder/tavrel-print-agent-removed-*.exe" | head -n 1)
if ((status != 0)); then
    fail remove "exit status $status: $(cat "$work/remove.out")"
elif ! wait_for_exit "$old_pid" 50; then
    fail remove "the agent still runs"
elif [[ -e $install_folder ]]; then
    fail remove "left behind: $(ls -la "$install_folder")"
elif [[ -z $parked ]] || ! cmp -s "$work/removed-copy.exe" "$parked"; then
    fail remove "the running copy was not moved into $temp_folder: $(ls "$temp_folder")"
elif ! grep -qF "] Moved the running program to C:\\users\\$user\\Temp\\${parked##*/}; the next start of the agent deletes it." \
    "$work/remove.out"; then
    fail remove "$(cat "$work/remove.out")"
elif grep -qF "${parked##*/}" "$work/after_remove.ps"; then
    fail remove "a helper process runs: $(grep -F "${parked##*/}" "$work/after_remove.ps")"
elif [[ -e $system32/tavrel-stand-in-tasks/$task_name.xml ]] ||
    ! grep -qF "] Scheduled Task \"$task_name\" removed." "$work/remove.out"; then
    fail remove "the task is still registered: $(cat "$work/remove.out")"
elif compgen -G "$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/*/tavrel-print-agent.vbs" >/dev/null; then
    fail remove "the launcher is still there"
elif wine reg query "$apps_key" </dev/null >/dev/null 2>&1; then
    fail remove "the Settings > Apps entry is still there"
elif ! grep -qF "] Tavrel Print Agent was removed." "$work/remove.out"; then
    fail remove "$(cat "$work/remove.out")"
else
    pass remove
fi

# The parked copy goes at the next start of any copy of the agent; a file of another name in the
# temporary folder stays.
printf 'not ours' >"$temp_folder/tavrel-print-agent-notes.txt"
leftover_port=$(free_port)
(cd "$work" && exec wine "$exe" --port "$leftover_port" </dev/null >"$work/leftover.out" 2>&1) &
pids+=($!)
leftover_pid=$!
if ! wait_for_http "$leftover_port"; then
    fail remove_leftover_deleted "the agent does not answer: $(cat "$work/leftover.out")"
elif [[ -n $parked && -e $parked ]]; then
    fail remove_leftover_deleted "$parked is still there"
elif [[ ! -f $temp_folder/tavrel-print-agent-notes.txt ]]; then
    fail remove_leftover_deleted "another file in the temporary folder was deleted"
else
    pass remove_leftover_deleted
fi
(cd "$work" && timeout 60 wine "$exe" --stop --port "$leftover_port" </dev/null \
    >"$work/leftover_stop.out" 2>&1)
wait_for_exit "$leftover_pid" 100 || fail remove_leftover_deleted "the agent did not stop"
rm -f "$temp_folder/tavrel-print-agent-notes.txt"

# ---------------------------------------------------------------------------------------------
# Logoff or shutdown while a print is under way (here its printer never takes the connection):
# Windows ends the process about 5 s after telling it, so the agent cuts the print off before
# that, answers its page "may have printed", and keeps its job id so: a retry after the next
# start is not printed again. wineboot --end-session sends the session's end to the windows of
# the prefix, as Windows does at logoff.

if ! command -v python3 >/dev/null; then
    echo "SKIP session_end_cuts_print: needs python3 for a printer that never accepts"
else
    # A listener whose accept queue is full: connecting to it hangs.
    python3 -c '
import socket, sys, time
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(0)
held = []
for _ in range(4):
    s = socket.socket()
    s.setblocking(False)
    try:
        s.connect(listener.getsockname())
    except BlockingIOError:
        pass
    held.append(s)
print(listener.getsockname()[1], flush=True)
time.sleep(120)
' >"$work/never.out" 2>&1 &
    pids+=($!)
    for ((i = 0; i < 50; i++)); do
        never_port=$(cat "$work/never.out")
        [[ -n $never_port ]] && break
        sleep 0.1
    done
    session_port=$(free_port)
    start_session_agent() {
        (cd "$work" && exec wine "$exe" --port "$session_port" </dev/null \
            >>"$work/session_end.out" 2>&1) &
        pids+=($!)
        session_pid=$!
    }
    print_body="{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$never_port},\"jobId\":\"session-end\",\"data\":[27,64,65]}"
    post_held_print() {
        curl -s --max-time 60 -o "$1" -w '%{http_code}' -H 'Origin: http://localhost:3000' \
            -H 'Content-Type: application/json' --data "$print_body" \
            "http://127.0.0.1:$session_port/print"
    }
    start_session_agent
    if ! wait_for_http "$session_port"; then
        fail session_end_cuts_print "the agent does not answer: $(cat "$work/session_end.out")"
    else
        post_held_print "$work/session_end_answer.json" >"$work/session_end_status.txt" &
        curl_pid=$!
        sleep 1
        timeout 30 wineboot --end-session </dev/null >/dev/null 2>&1
        wait "$curl_pid"
        if [[ $(cat "$work/session_end_status.txt") != 502 ]] ||
            ! grep -qF '"maybePrinted":true' "$work/session_end_answer.json"; then
            fail session_end_cuts_print "answer $(cat "$work/session_end_status.txt"): $(cat "$work/session_end_answer.json")"
        elif ! wait_for_exit "$session_pid" 100; then
            fail session_end_cuts_print "the agent still runs"
        elif ! grep -qF "1 print was cut off while its bytes were going out" "$work/session_end.out"; then
            fail session_end_cuts_print "no cut-off line: $(tail -n 5 "$work/session_end.out")"
        else
            start_session_agent
            wait_for_http "$session_port"
            status=$(post_held_print "$work/session_end_retry.json")
            if [[ $status != 409 ]] || ! grep -qF '"maybePrinted":true' "$work/session_end_retry.json"; then
                fail session_end_cuts_print "the retry after the restart: $status $(cat "$work/session_end_retry.json")"
            else
                pass session_end_cuts_print
            fi
            (cd "$work" && timeout 60 wine "$exe" --stop --port "$session_port" </dev/null \
                >/dev/null 2>&1)
        fi
    fi
fi

echo "$passed passed, $failed failed"
((failed == 0))
