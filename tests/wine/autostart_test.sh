#!/usr/bin/env bash
# Auto-start of the real tavrel-print-agent.exe under Wine, in a Wine prefix of its own (so the
# launcher, the task and the installed copy never reach the prefix other tests share), with a
# stand-in task-scheduler tool in the prefix's system32 (Wine's own tool has no /Query) and an
# X server of its own (Xvfb) for the message box of the one-click install, and for the windows a
# start at logon must not open.
#
# Usage: tests/wine/autostart_test.sh PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE PATH-TO-WINDOW-TEXT-EXE
#            PATH-TO-STARTER-EXE PATH-TO-LOGON-START-EXE PATH-TO-AGENT-PROCESSES-EXE
# (the starter the build embeds in the agent; the test programs logon_start.cpp and
# agent_processes.cpp)
# Optional: WINEPREFIX names an initialised prefix to copy (faster than creating one);
# TAVREL_ONE_CLICK_SCREENSHOT names the PNG file for the screenshot of the message box.
set -uo pipefail

exe=${1:-}
stand_in=${2:-}
window_text=${3:-}
starter_exe=${4:-}
logon_start=${5:-}
agent_processes=${6:-}
if [[ ! -f $exe || ! -f $stand_in || ! -f $window_text || ! -f $starter_exe || ! -f $logon_start ||
    ! -f $agent_processes ]]; then
    echo "usage: $0 PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE PATH-TO-WINDOW-TEXT-EXE" \
        "PATH-TO-STARTER-EXE PATH-TO-LOGON-START-EXE PATH-TO-AGENT-PROCESSES-EXE" >&2
    exit 2
fi
exe=$(realpath "$exe")
stand_in=$(realpath "$stand_in")
window_text=$(realpath "$window_text")
starter_exe=$(realpath "$starter_exe")
logon_start=$(realpath "$logon_start")
agent_processes=$(realpath "$agent_processes")

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools Xvfb xdotool import wineboot curl iconv
begin_own_prefix_test
# Wine prefers the stand-in over its built-in schtasks.exe, for the processes of this test only.
export WINEDLLOVERRIDES="schtasks.exe=n"

# Ends every program of this prefix, the agents started by the one-click install included.
trap end_own_prefix EXIT
trap 'exit 130' INT TERM

# ---------------------------------------------------------------------------------------------
# An X server, then the prefix and its server started under it, with the stand-in tool.

start_prefix_with_stand_in "$stand_in"
calls=$system32/tavrel-stand-in-calls.txt
win_profile="C:\\users\\$user"
# Wine's own Startup folder is spelt "StartUp"; the agent's "Startup" reaches it all the same.
programs="$profile/AppData/Roaming/Microsoft/Windows/Start Menu/Programs"
startup=$(find "$programs" -maxdepth 1 -iname startup 2>/dev/null | head -n 1)
launcher="${startup:-$programs/Startup}/tavrel-print-agent.vbs"
win_launcher="$win_profile\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup\\tavrel-print-agent.vbs"
install_folder=$profile/AppData/Local/Tavrel
win_install_folder="$win_profile\\AppData\\Local\\Tavrel"
to_windows() { echo "Z:${1//\//\\}"; }
# A launcher or definition file (UTF-16LE after its byte-order mark) as UTF-8 text.
utf16le_text() { tail -c +3 "$1" | iconv -f UTF-16LE -t UTF-8; }

# The downloaded file, with a planted schtasks.exe beside it that must never run.
downloads=$work/Downloads
mkdir -p "$downloads"
cp "$exe" "$downloads/tavrel-print-agent.exe"
cp "$stand_in" "$downloads/schtasks.exe"
downloaded=$downloads/tavrel-print-agent.exe
win_downloaded=$(to_windows "$downloaded")
# What every auto-start runs: the windowless starter the agent writes beside itself.
win_downloaded_starter=$(to_windows "$downloads/tavrel-print-agent-start.exe")
planted_calls=$downloads/tavrel-stand-in-calls.txt

# Runs the downloaded exe from its own folder; output in $work/$name.out, status in $?.
run_exe() {
    local name=$1
    shift
    (cd "$downloads" && timeout 60 wine ./tavrel-print-agent.exe "$@" </dev/null \
        >"$work/$name.out" 2>"$work/$name.err")
}

# ---------------------------------------------------------------------------------------------
# A start as at logon: Windows runs the task's program (and the Run value's command) from a
# process without a console, so a console program gets a console window of its own. Under Wine
# that window shows for about two seconds; under Windows with Windows Terminal as the default
# terminal it stays, and closing it ends the agent. The auto-start's command must open none.

# The titles of the visible windows, one per line.
visible_windows() {
    local window
    for window in $(xdotool search --onlyvisible --name . 2>/dev/null); do
        xdotool getwindowname "$window" 2>/dev/null
    done
}

# Starts the command $5... as at logon, for the agent $4 (Windows path) on port $2 that logs to
# $3 (Linux path); checks, as test $1, that it answers with no window shown, that it comes back
# after a crash (the exit code of an access violation), and that --stop ends it and its
# supervisor for good.
logon_start_check() {
    local name=$1 port=$2 log=$3 agent=$4 i answered="" shown=""
    shift 4
    if ! timeout 60 wine "$logon_start" "$@" </dev/null >"$work/$name.start.out" 2>&1; then
        fail "${name}_no_window" "could not start $*: $(cat "$work/$name.start.out")"
        return
    fi
    # Until it answers, and 3 s more (the window of a console program shows within 2 s).
    for ((i = 0; i < 150; i++)); do
        shown+=$(visible_windows)
        if [[ -z $answered ]] && [[ $(curl -s --max-time 1 "http://127.0.0.1:$port/health") == '{"ok":true,'* ]]; then
            answered=$i
        fi
        [[ -n $answered ]] && ((i >= answered + 15)) && break
        sleep 0.2
    done
    if [[ -z $answered ]]; then
        fail "${name}_no_window" "nothing answers on $port: $(cat "$log" 2>/dev/null)"
        return
    elif [[ -n $shown ]]; then
        fail "${name}_no_window" "windows shown: $shown"
    else
        pass "${name}_no_window"
    fi
    if ! timeout 60 wine "$agent_processes" crash "$agent" </dev/null >"$work/$name.crash.out" 2>&1; then
        fail "${name}_crash_restarted" "no supervised agent to end: $(cat "$work/$name.crash.out")"
        return
    fi
    for ((i = 0; i < 150; i++)); do
        grep -qF '] restarting the agent' "$log" 2>/dev/null && break
        sleep 0.1
    done
    if ! grep -qF '] the agent ended with exit code 3221225477' "$log"; then
        fail "${name}_crash_restarted" "the supervisor saw no crash: $(cat "$log")"
    elif ! wait_for_http "$port"; then
        fail "${name}_crash_restarted" "nothing answers after the crash: $(cat "$log")"
    else
        pass "${name}_crash_restarted"
    fi
    timeout 60 wine "$exe" --stop --port "$port" </dev/null >"$work/$name.stop.out" 2>&1
    local stopped=$?
    # Longer than the supervisor waits before a restart (5 s).
    sleep 7
    local left
    left=$(timeout 60 wine "$agent_processes" count "$agent" </dev/null 2>&1 | tr -d '\r')
    if ((stopped != 0)); then
        fail "${name}_stop_ends_it" "--stop: $(cat "$work/$name.stop.out")"
    elif [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/health") != 000 ]]; then
        fail "${name}_stop_ends_it" "an agent answers again: $(cat "$log")"
    elif [[ $left != 0 ]]; then
        fail "${name}_stop_ends_it" "$left agent processes are left"
    else
        pass "${name}_stop_ends_it"
    fi
}

# The check can see such a window: the agent itself, as an earlier install's task ran it, shows
# its console window.
baseline_port=$(free_port)
timeout 60 wine "$logon_start" "$(to_windows "$exe")" --hidden --port "$baseline_port" </dev/null \
    >"$work/baseline.out" 2>&1
shown=""
for ((i = 0; i < 50; i++)); do
    shown=$(visible_windows | grep -F 'tavrel-print-agent.exe')
    [[ -n $shown ]] && break
    sleep 0.2
done
if [[ -z $shown ]]; then
    fail logon_console_window_seen "the agent started without the starter showed no window"
else
    pass logon_console_window_seen
fi
wait_for_http "$baseline_port" &&
    timeout 60 wine "$exe" --stop --port "$baseline_port" </dev/null >/dev/null 2>&1
# That agent asked the task-scheduler tool for its auto-start: the launcher's check starts afresh.
rm -f "$calls"

# ---------------------------------------------------------------------------------------------
# Startup-folder launcher

run_exe install_launcher --install --startup-folder
status=$?
expected_run="shell.Run \"\"\"$win_downloaded_starter\"\" --supervise --hidden --installed\", 0, False"
if ((status != 0)); then
    fail launcher_written "exit status $status: $(cat "$work/install_launcher.out")"
elif [[ ! -f $launcher ]]; then
    fail launcher_written "no file at $launcher: $(cat "$work/install_launcher.out")"
elif ! grep -qxF "$expected_run"$'\r' "$launcher"; then
    fail launcher_written "no line '$expected_run' in: $(cat "$launcher")"
elif grep -q $'[^\r]$' "$launcher" || LC_ALL=C grep -q $'[^\x01-\x7e]' "$launcher"; then
    fail launcher_written "a line without CR LF, or a byte outside ASCII"
elif [[ -e $calls ]]; then
    fail launcher_written "the task-scheduler tool ran: $(cat "$calls")"
elif ! cmp -s "$starter_exe" "$downloads/tavrel-print-agent-start.exe"; then
    fail launcher_written "the starter beside the agent is not the built one: $(ls -l "$downloads")"
else
    pass launcher_written
fi

status_port=$(free_port)
run_exe status_launcher --status --port "$status_port"
status=$?
if ((status != 1)); then
    fail status_shows_launcher "exit status $status (nothing answers on $status_port)"
elif ! grep -qxF "  Startup folder: installed ($win_launcher)" "$work/status_launcher.out"; then
    fail status_shows_launcher "$(cat "$work/status_launcher.out")"
elif grep -qF "Scheduled Task: registered" "$work/status_launcher.out"; then
    fail status_shows_launcher "a task is reported: $(cat "$work/status_launcher.out")"
else
    pass status_shows_launcher
fi

run_exe uninstall_launcher --uninstall --purge
status=$?
if ((status != 0)); then
    fail launcher_removed "exit status $status: $(cat "$work/uninstall_launcher.out")"
elif [[ -e $launcher ]]; then
    fail launcher_removed "the launcher is still there"
elif [[ -e $downloads/tavrel-print-agent-start.exe ]] ||
    ! grep -qF "] Removed the windowless starter: $win_downloaded_starter" \
        "$work/uninstall_launcher.out"; then
    fail launcher_removed "the starter was not removed: $(cat "$work/uninstall_launcher.out")"
elif ! grep -qF "] Removed the Startup-folder launcher: $win_launcher" \
    "$work/uninstall_launcher.out"; then
    fail launcher_removed "$(cat "$work/uninstall_launcher.out")"
else
    pass launcher_removed
fi

# A launcher for an agent in a folder whose name is not ASCII, run by Wine's own Windows Script
# Host as Windows runs it at logon: the agent it starts answers. (The script host reads a file
# without a byte-order mark in the ANSI code page: a "ü" written in UTF-8 is garbled and nothing
# starts.)

kassen=$WINEPREFIX/drive_c/Kassen/Jürgen
mkdir -p "$kassen"
cp "$exe" "$kassen/tavrel-print-agent.exe"
wscript_port=$(free_port)
(cd "$kassen" && timeout 60 wine ./tavrel-print-agent.exe --install --startup-folder \
    --port "$wscript_port" </dev/null >"$work/install_kassen.out" 2>&1)
status=$?
if ((status != 0)); then
    fail launcher_non_ascii_path "exit status $status: $(cat "$work/install_kassen.out")"
elif ! iconv -f CP1252 -t UTF-8 "$launcher" |
    grep -qF '"""C:\Kassen\Jürgen\tavrel-print-agent-start.exe"" --supervise --hidden'; then
    # Wine's ANSI code page here is Windows-1252, which holds "ü".
    fail launcher_non_ascii_path "not in the ANSI code page: $(od -c "$launcher" | head -n 20)"
else
    wine wscript.exe "$win_launcher" </dev/null >"$work/wscript.out" 2>&1 &
    pids+=($!)
    if ! wait_for_http "$wscript_port"; then
        fail launcher_non_ascii_path "nothing answers on $wscript_port: $(cat "$work/wscript.out")"
    elif [[ $(curl -s --max-time 5 "http://127.0.0.1:$wscript_port/health") != '{"ok":true,'* ]]; then
        fail launcher_non_ascii_path "health: $(curl -s --max-time 5 "http://127.0.0.1:$wscript_port/health")"
    else
        pass launcher_non_ascii_path
    fi
fi
rm -f "$launcher"

# ---------------------------------------------------------------------------------------------
# The logon task, through the system's tool only

rm -f "$calls"
run_exe install_task --install
status=$?
expected_calls="/Create|/TN|$task_name|/XML|$win_install_folder\\print-agent-task.xml|/F
/Query|/TN|$task_name|/XML
/Query|/TN|Tavrel Print Agent|/XML"
tasks=$system32/tavrel-stand-in-tasks
if ((status != 0)); then
    fail task_registered "exit status $status: $(cat "$work/install_task.out")"
elif ! grep -qF "] Scheduled Task \"$task_name\" registered — the agent will start at logon." \
    "$work/install_task.out" ||
    ! grep -qF "] start it now without rebooting:  schtasks /Run /TN \"$task_name\"" \
        "$work/install_task.out"; then
    fail task_registered "$(cat "$work/install_task.out")"
elif [[ $(tr -d '\r' <"$calls" 2>/dev/null) != "$expected_calls" ]]; then
    fail task_registered "the tool saw: $(cat "$calls" 2>/dev/null)"
elif [[ -e $install_folder/print-agent-task.xml ]]; then
    fail task_registered "the definition file was left behind"
elif [[ $(ls "$tasks") != "$task_name.xml" ]]; then
    fail task_registered "the tool holds: $(ls "$tasks")"
else
    pass task_registered
fi

if [[ -e $planted_calls ]]; then
    fail planted_tool_ignored "the schtasks.exe next to the downloaded file ran: $(cat "$planted_calls")"
else
    pass planted_tool_ignored
fi

definition=$system32/tavrel-stand-in-definition.xml
if [[ $(head -c 2 "$definition" | od -An -tx1 | tr -d ' ') != fffe ]]; then
    fail task_definition_file "no UTF-16LE byte-order mark"
elif ! utf16le_text "$definition" | grep -qxF "      <Command>$win_downloaded_starter</Command>" ||
    ! utf16le_text "$definition" |
    grep -qxF "      <Arguments>--supervise --hidden --installed</Arguments>"; then
    fail task_definition_file "$(utf16le_text "$definition")"
elif ! utf16le_text "$definition" | grep -qE "^    <LogonTrigger><Enabled>true</Enabled><UserId>[^<>]+\\\\$user</UserId></LogonTrigger>\$" ||
    ! utf16le_text "$definition" | grep -qE "^      <UserId>[^<>]+\\\\$user</UserId>\$"; then
    fail task_definition_file "no UserId naming $user: $(utf16le_text "$definition")"
else
    pass task_definition_file
fi

agent_port=$(free_port)
(cd "$downloads" && exec wine ./tavrel-print-agent.exe --port "$agent_port" </dev/null \
    >"$work/agent.out" 2>&1) &
pids+=($!)
if ! wait_for_http "$agent_port"; then
    fail status_ready "the agent does not answer: $(cat "$work/agent.out")"
else
    run_exe status_task --status --port "$agent_port"
    status=$?
    if ((status != 0)); then
        fail status_ready "exit status $status: $(cat "$work/status_task.out")"
    elif ! grep -qxF "  Scheduled Task: registered (\"$task_name\")" "$work/status_task.out" ||
        ! grep -qE '^  answering — \{"ok":true,.*"autostart":true\}$' "$work/status_task.out" ||
        ! grep -qxF 'RESULT: ready — silent printing from any browser.' "$work/status_task.out"; then
        fail status_ready "$(cat "$work/status_task.out")"
    else
        pass status_ready
    fi
fi
# Only the agents that auto-start starts from here on run this program file.
timeout 60 wine "$exe" --stop --port "$agent_port" </dev/null >/dev/null 2>&1

# The task's command, as the Task Scheduler runs it at logon (here on a port and log of its own).
task_port=$(free_port)
task_log=$install_folder/logon-task.log
run_exe install_task_port --install --port "$task_port" --log "$win_install_folder\\logon-task.log"
task_command=$(utf16le_text "$definition" | sed -n 's|^      <Command>\(.*\)</Command>$|\1|p')
read -ra task_arguments <<<"$(utf16le_text "$definition" |
    sed -n 's|^      <Arguments>\(.*\)</Arguments>$|\1|p')"
if [[ $task_command != "$win_downloaded_starter" || ${task_arguments[0]:-} != --supervise ]]; then
    fail task_no_window "the task runs: $task_command ${task_arguments[*]}"
else
    logon_start_check task "$task_port" "$task_log" "$win_downloaded" "$task_command" \
        "${task_arguments[@]}"
fi

run_exe uninstall_task --uninstall
status=$?
if ((status != 0)); then
    fail task_removed "exit status $status: $(cat "$work/uninstall_task.out")"
elif ! grep -qF "] Scheduled Task \"$task_name\" removed." "$work/uninstall_task.out" ||
    [[ -e $tasks/$task_name.xml ]]; then
    fail task_removed "$(cat "$work/uninstall_task.out")"
else
    pass task_removed
fi

# The task of an earlier version, named "Tavrel Print Agent" for the whole machine: this user's
# (its principal is the account the install wrote) is reported, and replaced by the install;
# another user's is neither reported, replaced nor removed.
account=$(utf16le_text "$definition" | sed -n 's|^      <UserId>\(.*\)</UserId>$|\1|p')
old_task=$tasks/Tavrel\ Print\ Agent.xml
other_copy='C:\Kasse\alt\tavrel-print-agent.exe'
# sed's replacement text takes "\" as an escape: the Windows names need it doubled.
plant_old_task() {
    local principal=${1//\\/\\\\} command=${other_copy//\\/\\\\}
    { printf '\xff\xfe'; utf16le_text "$definition" |
        sed -e "s|<UserId>.*</UserId>|<UserId>$principal</UserId>|" \
            -e "s|<Command>.*</Command>|<Command>$command</Command>|" |
        iconv -f UTF-8 -t UTF-16LE; } >"$old_task"
}
plant_old_task "$account"
run_exe status_old_task --status --port "$(free_port)"
if ! grep -qxF "  Scheduled Task: \"Tavrel Print Agent\" starts another copy of the agent, not this one: $other_copy" \
    "$work/status_old_task.out" || grep -qF "Scheduled Task: registered" "$work/status_old_task.out"; then
    fail status_other_copy "$(cat "$work/status_old_task.out")"
else
    pass status_other_copy
fi
run_exe install_replace --install
status=$?
if ((status != 0)); then
    fail old_task_replaced "exit status $status: $(cat "$work/install_replace.out")"
elif ! grep -qF '] Removed the earlier Scheduled Task "Tavrel Print Agent", which it replaces.' \
    "$work/install_replace.out" || [[ $(ls "$tasks") != "$task_name.xml" ]]; then
    fail old_task_replaced "the tool holds: $(ls "$tasks"); $(cat "$work/install_replace.out")"
else
    pass old_task_replaced
fi
run_exe uninstall_replaced --uninstall

plant_old_task 'KASSE-2\anna'
cp "$old_task" "$work/other-users-task.xml"
run_exe status_other_user --status --port "$(free_port)"
run_exe install_other_user --install
run_exe uninstall_other_user --uninstall
if ! utf16le_text "$work/other-users-task.xml" | grep -qxF '      <UserId>KASSE-2\anna</UserId>' ||
    ! utf16le_text "$work/other-users-task.xml" | grep -qxF "      <Command>$other_copy</Command>"; then
    fail other_users_task_left "planted: $(utf16le_text "$work/other-users-task.xml")"
elif grep -qF "Scheduled Task" "$work/status_other_user.out"; then
    fail other_users_task_left "reported: $(cat "$work/status_other_user.out")"
elif grep -qF "earlier Scheduled Task" "$work/install_other_user.out" ||
    ! grep -qF "] Scheduled Task \"$task_name\" removed." "$work/uninstall_other_user.out" ||
    grep -qF '"Tavrel Print Agent" removed' "$work/uninstall_other_user.out"; then
    fail other_users_task_left "$(cat "$work/install_other_user.out" "$work/uninstall_other_user.out")"
elif [[ $(ls "$tasks") != "Tavrel Print Agent.xml" ]]; then
    fail other_users_task_left "the tool holds: $(ls "$tasks")"
else
    pass other_users_task_left
fi
rm -f "$old_task"

# ---------------------------------------------------------------------------------------------
# One click on the downloaded file: copy, task, agent started, message box

# Wine keeps no alternate data streams on this file system: "file:Zone.Identifier" is a file of
# that name beside it. Planted where the copy goes, it stands for the mark a copy of a download
# keeps on Windows, and the install must delete it.
mkdir -p "$install_folder"
printf '[ZoneTransfer]\r\nZoneId=3\r\n' >"$install_folder/print-agent.exe:Zone.Identifier"
click_port=$(free_port)
(cd "$downloads" && TAVREL_PRINT_AGENT_PORT=$click_port exec wine ./tavrel-print-agent.exe \
    </dev/null >"$work/one_click.out" 2>&1) &
click_pid=$!
pids+=("$click_pid")
window=""
for ((i = 0; i < 300; i++)); do
    window=$(xdotool search --name '^Tavrel Print Agent$' 2>/dev/null | head -n 1)
    [[ -n $window ]] && break
    kill -0 "$click_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $window ]]; then
    fail one_click_message_box "no message box: $(cat "$work/one_click.out")"
else
    sleep 1  # let the box finish drawing
    shot=${TAVREL_ONE_CLICK_SCREENSHOT:-$work/one-click-install.png}
    if import -window root "$shot" 2>"$work/import.err"; then
        pass one_click_message_box
    else
        fail one_click_message_box "screenshot failed: $(cat "$work/import.err")"
    fi
    # The box names the port the agent really listens on (here not the default) and the
    # installed copy to ask for its state.
    timeout 60 wine "$window_text" 'Tavrel Print Agent' </dev/null 2>&1 | tr -d '\r' >"$work/box.txt"
    if ! grep -qxF "Status page:  http://127.0.0.1:$click_port/" "$work/box.txt" ||
        ! grep -qxF "Health check: http://127.0.0.1:$click_port/health" "$work/box.txt" ||
        ! grep -qxF "Run  \"$win_install_folder\\print-agent.exe\" --status  any time to check it." \
            "$work/box.txt"; then
        fail one_click_box_text "$(cat "$work/box.txt")"
    else
        pass one_click_box_text
    fi
fi

if [[ ! -f $install_folder/print-agent.exe ]] || ! cmp -s "$exe" "$install_folder/print-agent.exe"; then
    fail one_click_copy "no copy of the agent in $install_folder"
elif ! grep -qF "] exe: $win_install_folder\\print-agent.exe" "$install_folder/print-agent.log"; then
    fail one_click_copy "the copy was not installed: $(cat "$install_folder/print-agent.log")"
elif ! cmp -s "$starter_exe" "$install_folder/print-agent-start.exe"; then
    fail one_click_copy "no windowless starter beside the installed copy: $(ls -l "$install_folder")"
else
    pass one_click_copy
fi

if [[ -e $install_folder/print-agent.exe:Zone.Identifier ]]; then
    fail one_click_download_mark "the installed copy still carries Zone.Identifier"
else
    pass one_click_download_mark
fi

if ! wait_for_http "$click_port"; then
    fail one_click_agent "no agent answers on $click_port"
elif [[ $(curl -s --max-time 5 "http://127.0.0.1:$click_port/health") != *'"autostart":true}' ]]; then
    fail one_click_agent "health: $(curl -s --max-time 5 "http://127.0.0.1:$click_port/health")"
else
    pass one_click_agent
fi

if [[ -n $window ]]; then
    xdotool key --window "$window" Return 2>/dev/null
    if ! wait_for_exit "$click_pid" 100; then
        fail one_click_status "the box did not close on Return"
    else
        wait "$click_pid"
        status=$?
        if ((status != 0)); then
            fail one_click_status "exit status $status"
        elif [[ -s $work/one_click.out ]]; then
            fail one_click_status "console output: $(cat "$work/one_click.out")"
        else
            pass one_click_status
        fi
    fi
fi

# ---------------------------------------------------------------------------------------------
# Windows without VBScript (no vbscript.dll in the system folder): the Run key instead of a
# script that would never run, started under the agent's own supervisor.

rm -f "$system32/vbscript.dll"
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
run_location="$run_key\\Tavrel Print Agent"
run_port=$(free_port)
run_log=$install_folder/run-key.log
win_run_log="$win_install_folder\\run-key.log"
# The settings go to the user's settings file: six long origins, which once made the command line
# longer than Windows runs from the Run key (260 characters), leave it short, and the file keeps
# them as given.
long_origins=()
for i in 1 2 3 4 5 6; do
    long_origins+=(--allow-origin "https://kasse-$i.filiale-nord.example")
done
run_exe install_run_key_long --install --startup-folder --port "$run_port" --log "$win_run_log" \
    "${long_origins[@]}"
status=$?
settings_file=$install_folder/print-agent.conf
origins_line="origins = https://kasse-1.filiale-nord.example, https://kasse-2.filiale-nord.example, https://kasse-3.filiale-nord.example, https://kasse-4.filiale-nord.example, https://kasse-5.filiale-nord.example, https://kasse-6.filiale-nord.example"
if ((status != 0)); then
    fail run_key_long_origins "exit status $status: $(cat "$work/install_run_key_long.out")"
elif ! tr -d '\r' <"$settings_file" | grep -qxF "$origins_line" ||
    ! tr -d '\r' <"$settings_file" | grep -qxF "port = $run_port"; then
    fail run_key_long_origins "settings file: $(cat "$settings_file" 2>&1)"
elif timeout 60 wine reg query "$run_key" /v 'Tavrel Print Agent' </dev/null 2>&1 | grep -q filiale; then
    fail run_key_long_origins "the Run value names the origins"
else
    pass run_key_long_origins
fi

run_exe install_run_key --install --startup-folder --port "$run_port" --log "$win_run_log"
status=$?
if ((status != 0)); then
    fail run_key_registered "exit status $status: $(cat "$work/install_run_key.out")"
elif ! grep -qF "] Windows Script Host (VBScript) is not available here — using the Run key instead of a Startup-folder script." "$work/install_run_key.out" ||
    ! grep -qF "] auto-start installed (no admin rights needed): $run_location" "$work/install_run_key.out"; then
    fail run_key_registered "$(cat "$work/install_run_key.out")"
elif [[ -e $launcher ]]; then
    fail run_key_registered "a launcher script was written"
elif ! timeout 60 wine reg query "$run_key" /v 'Tavrel Print Agent' </dev/null 2>&1 | tr -d '\r' |
    grep -qF "\"$win_downloaded_starter\" --supervise --hidden --installed"; then
    fail run_key_registered "$(timeout 60 wine reg query "$run_key" </dev/null 2>&1)"
else
    pass run_key_registered
fi

run_exe status_run_key --status --port "$run_port" --log "$win_run_log"
if ! grep -qxF "  Run key: registered ($run_location)" "$work/status_run_key.out"; then
    fail status_shows_run_key "$(cat "$work/status_run_key.out")"
else
    pass status_shows_run_key
fi

# What Windows starts at logon: the supervisor, which runs the agent and restarts it after a
# failing exit. The first agent fails because something else holds the port for a moment (as
# after a crash whose port is not yet free); the supervisor starts it again 5 s later.
python3 -c 'import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1); time.sleep(float(sys.argv[2]))' \
    "$run_port" 4 &
holder_pid=$!
pids+=("$holder_pid")
sleep 0.5
(cd "$downloads" && exec wine ./tavrel-print-agent.exe --supervise --hidden --port "$run_port" \
    --log "$win_run_log" </dev/null >"$work/supervisor.out" 2>&1) &
pids+=($!)
wait "$holder_pid"
for ((i = 0; i < 150; i++)); do
    grep -qF '] restarting the agent' "$run_log" 2>/dev/null && break
    sleep 0.1
done
if ! wait_for_http "$run_port"; then
    fail supervisor_restarts "no agent answers: $(cat "$run_log" 2>/dev/null)"
elif [[ $(grep -c '] the agent ended with exit code 1$' "$run_log") != 1 ]] ||
    [[ $(grep -c '] restarting the agent$' "$run_log") != 1 ]]; then
    fail supervisor_restarts "log: $(cat "$run_log")"
else
    pass supervisor_restarts
fi

# The Run value's command, as Windows runs it at logon, opens no window; a crash brings the agent
# back, and --stop ends it for good.
timeout 60 wine "$exe" --stop --port "$run_port" </dev/null >"$work/stop_supervised.out" 2>&1
run_value=$(timeout 60 wine reg query "$run_key" /v 'Tavrel Print Agent' </dev/null 2>&1 | tr -d '\r' |
    sed -n 's/^ *Tavrel Print Agent *REG_SZ *//p')
read -ra run_command <<<"$run_value"
run_command[0]=${run_command[0]//\"/}
logon_start_check run_value "$run_port" "$run_log" "$win_downloaded" "${run_command[@]}"

run_exe uninstall_run_key --uninstall --log "$win_run_log"
status=$?
if ((status != 0)); then
    fail run_key_removed "exit status $status: $(cat "$work/uninstall_run_key.out")"
elif ! grep -qF "] Removed the Run-key entry: $run_location" "$work/uninstall_run_key.out"; then
    fail run_key_removed "$(cat "$work/uninstall_run_key.out")"
elif timeout 60 wine reg query "$run_key" /v 'Tavrel Print Agent' </dev/null >/dev/null 2>&1; then
    fail run_key_removed "the entry is still there"
else
    pass run_key_removed
fi

echo "$passed passed, $failed failed"
((failed == 0))
