#!/usr/bin/env bash
# The install for every user of a Windows machine, with the real tavrel-print-agent.exe under Wine
# in a prefix of its own and a stand-in task-scheduler tool that keeps the definition it is given:
#   - started without administrator rights (a token filtered as User Account Control filters an
#     administrator's: Wine itself gives every program an administrator's token),
#     --install/--remove --all-users are refused with status 1 and change nothing;
#   - as an administrator, --install --all-users copies the program to Program Files, registers
#     the one logon task for the Users group (its definition checked byte for byte) and the Apps
#     entry under HKLM naming --remove --all-users;
#   - the task's command, run as at a user's logon, starts an agent that logs into the user's own
#     folder; a second start in that session ends with status 0; --status names the task;
#   - --remove --all-users, run from Program Files while the agent runs from there, removes the
#     task and the entry and leaves the program file, moved aside, and its folder for Windows to
#     delete at the next restart; Wine's restart then deletes them.
#
# Usage: tests/wine/all_users_test.sh PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE
#        PATH-TO-RUN-WITH-FILTERED-TOKEN-EXE
# Optional: WINEPREFIX names an initialised prefix to copy (faster than creating one).
set -uo pipefail

exe=${1:-}
stand_in=${2:-}
filtered=${3:-}
if [[ ! -f $exe || ! -f $stand_in || ! -f $filtered ]]; then
    echo "usage: $0 PATH-TO-EXE PATH-TO-STAND-IN-SCHTASKS-EXE PATH-TO-RUN-WITH-FILTERED-TOKEN-EXE" >&2
    exit 2
fi
exe=$(realpath "$exe")
stand_in=$(realpath "$stand_in")
filtered=$(realpath "$filtered")
fixture=$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../fixtures/task-definition-all-users.xml

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_tools wineboot curl iconv
begin_own_prefix_test
export WINEDLLOVERRIDES="schtasks.exe=n"
trap end_own_prefix EXIT
trap 'exit 130' INT TERM

prepare_own_prefix
system32=$WINEPREFIX/drive_c/windows/system32
cp "$stand_in" "$system32/schtasks.exe"
user=$(id -un)
profile=$WINEPREFIX/drive_c/users/$user
task_file="$system32/tavrel-stand-in-tasks/Tavrel Print Agent (all users).xml"
program_folder="$WINEPREFIX/drive_c/Program Files/Tavrel"
program="$program_folder/print-agent.exe"
win_program='C:\Program Files\Tavrel\print-agent.exe'
win_starter='C:\Program Files\Tavrel\print-agent-start.exe'
apps_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\TavrelPrintAgent'
downloads=$work/Downloads
mkdir -p "$downloads"
cp "$exe" "$downloads/tavrel-print-agent.exe"
port=$(free_port)

# Runs the downloaded exe with $2...; output in $work/$1.out without carriage returns.
run_downloaded() {
    local name=$1
    shift
    (cd "$downloads" && timeout 120 wine ./tavrel-print-agent.exe "$@" </dev/null \
        >"$work/$name.raw" 2>&1)
    local status=$?
    tr -d '\r' <"$work/$name.raw" >"$work/$name.out"
    return $status
}

# The Apps entry's values; nothing when the key is missing (reg then only complains).
apps_entry() {
    local text
    text=$(timeout 60 wine reg query "$apps_key" </dev/null 2>/dev/null) && tr -d '\r' <<<"$text"
}

# ---------------------------------------------------------------------------------------------
# Without administrator rights: refused, nothing changed.

refusal="--all-users changes what every user of this computer starts and needs administrator rights: run it from an ELEVATED prompt (Run as administrator). --install alone sets up auto-start for your own logon without them."
for mode in --install --remove; do
    (cd "$downloads" && timeout 120 wine "$filtered" 'tavrel-print-agent.exe' "$mode" --all-users \
        --port "$port" </dev/null >"$work/refused.raw" 2>&1)
    status=$?
    tr -d '\r' <"$work/refused.raw" >"$work/refused.out"
    if ((status == 1)) && grep -qF -- "] $refusal" "$work/refused.out" &&
        [[ ! -e $program_folder && ! -e $task_file && -z $(apps_entry) ]] &&
        [[ $(grep -c . "$work/refused.out") == 1 ]]; then
        pass "refused_without_rights $mode"
    else
        fail "refused_without_rights $mode" "status $status: $(cat "$work/refused.out")"
    fi
done

# ---------------------------------------------------------------------------------------------
# The install, as an administrator.

run_downloaded install --install --all-users --port "$port"
status=$?
arguments="--hidden --port $port --log-max-bytes 1048576 --installed --all-users"
# The unit tests' definition, with this install's command: the windowless starter beside the
# program, with the agent's supervising start.
sed -e "s|^      <Command>.*</Command>\$|      <Command>${win_starter//\\/\\\\}</Command>|" \
    -e "s|^      <Arguments>.*</Arguments>\$|      <Arguments>--supervise $arguments</Arguments>|" \
    "$fixture" >"$work/expected-definition.xml"
if ((status != 0)); then
    fail install_for_all_users "status $status: $(cat "$work/install.out")"
elif ! cmp -s "$exe" "$program" || [[ ! -s $program_folder/print-agent-start.exe ]]; then
    fail install_for_all_users "no copy of the program or no starter in $program_folder: $(ls "$program_folder" 2>&1)"
elif [[ -e $program_folder/print-agent-task.xml ]]; then
    fail install_for_all_users "the definition handed to the tool was left behind"
elif ! grep -qF "] program: copied to $win_program" "$work/install.out" ||
    ! grep -qF '] Scheduled Task "Tavrel Print Agent (all users)" registered — it starts the agent in every user'"'"'s session at that user'"'"'s logon (group S-1-5-32-545, Users).' "$work/install.out"; then
    fail install_for_all_users "$(cat "$work/install.out")"
else
    pass install_for_all_users
fi
# The definition the tool was given: UTF-16LE with a byte-order mark, the fixture's text.
if [[ $(head -c 2 "$task_file" 2>/dev/null | od -An -tx1 | tr -d ' ') == fffe ]] &&
    tail -c +3 "$task_file" | iconv -f UTF-16LE -t UTF-8 | cmp -s - "$work/expected-definition.xml"; then
    pass all_users_task_definition
else
    fail all_users_task_definition "$(tail -c +3 "$task_file" 2>&1 | iconv -f UTF-16LE -t UTF-8 2>&1 |
        diff - "$work/expected-definition.xml")"
fi
apps_entry >"$work/apps.txt"
missing=""
for expected in \
    "    DisplayName    REG_SZ    Tavrel Print Agent (all users)" \
    "    InstallLocation    REG_SZ    C:\\Program Files\\Tavrel" \
    "    UninstallString    REG_SZ    \"$win_program\" --remove --all-users" \
    "    QuietUninstallString    REG_SZ    \"$win_program\" --remove --all-users --quiet"; do
    grep -qxF -- "$expected" "$work/apps.txt" || missing+="[$expected] "
done
if [[ -n $missing ]]; then
    fail machine_apps_entry "missing $missing in: $(cat "$work/apps.txt")"
else
    pass machine_apps_entry
fi

# ---------------------------------------------------------------------------------------------
# A user's logon: the task's command (the starter, which starts the supervising agent and ends)
# starts this session's agent, logging into the user's folder.

log=$profile/AppData/Local/Tavrel/print-agent.log
read -ra task_arguments <<<"$arguments"
(cd "$WINEPREFIX/drive_c" && timeout 60 wine "$win_starter" --supervise "${task_arguments[@]}" \
    </dev/null >"$work/agent.out" 2>&1)
if wait_for_http "$port" && [[ $(curl -s --max-time 3 "http://127.0.0.1:$port/health") == *'"autostart":true'* ]] &&
    grep -qF "listening on http://127.0.0.1:$port" "$log" 2>/dev/null; then
    pass logon_starts_agent
else
    fail logon_starts_agent "$(cat "$work/agent.out"); log: $(cat "$log" 2>&1)"
fi

# The same session's second agent (a user's own auto-start at the same logon) ends with 0, which
# its supervisor does not restart.
(cd "$WINEPREFIX/drive_c" && timeout 60 wine "$win_program" "${task_arguments[@]}" </dev/null \
    >"$work/second.out" 2>&1)
status=$?
if ((status == 0)) &&
    grep -qF "] this session's agent already runs on http://127.0.0.1:$port — this start ends, one agent per session" "$log" &&
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:$port/health") == 200 ]]; then
    pass second_start_ends_quietly
else
    fail second_start_ends_quietly "status $status; log: $(tail -n 3 "$log" 2>&1)"
fi

run_downloaded status --status --port "$port"
status=$?
if ((status == 0)) &&
    grep -qxF "  All users: Scheduled Task \"Tavrel Print Agent (all users)\" starts $win_starter at every user's logon" "$work/status.out"; then
    pass status_names_all_users_task
else
    fail status_names_all_users_task "status $status: $(cat "$work/status.out")"
fi

# An upgrade while the agent runs the copy in Program Files: the copy in use moves aside (deleted
# at the restart) and the new one takes its place.
run_downloaded reinstall --install --all-users --port "$port"
status=$?
if ((status == 0)) && cmp -s "$exe" "$program" &&
    grep -qF "] the installed program is in use by a running agent: it is replaced, and the old file is deleted at the next restart" "$work/reinstall.out" &&
    [[ -n $(find "$program_folder" -maxdepth 1 -name 'tavrel-print-agent-removed-*.exe') ]]; then
    pass reinstall_while_running
else
    fail reinstall_while_running "status $status: $(cat "$work/reinstall.out"); $(ls "$program_folder" 2>&1)"
fi

# ---------------------------------------------------------------------------------------------
# The removal, as Settings > Apps runs it: the program in Program Files itself, while an agent
# runs from it.

(cd "$WINEPREFIX/drive_c" && timeout 120 wine "$win_program" --remove --all-users </dev/null \
    >"$work/remove.raw" 2>&1)
status=$?
tr -d '\r' <"$work/remove.raw" >"$work/remove.out"
pending=$(timeout 60 wine reg query 'HKLM\System\CurrentControlSet\Control\Session Manager' \
    /v PendingFileRenameOperations </dev/null 2>/dev/null | tr -d '\r')
aside=$(find "$program_folder" -maxdepth 1 -name 'tavrel-print-agent-removed-*.exe' -printf '%f\n' 2>/dev/null)
if ((status != 0)); then
    fail remove_for_all_users "status $status: $(cat "$work/remove.out")"
elif [[ -e $task_file || -n $(apps_entry) ]]; then
    fail remove_for_all_users "the task or the Apps entry stayed: $(cat "$work/remove.out")"
elif [[ -e $program || -z $aside ]]; then
    fail remove_for_all_users "the program was not moved aside: $(ls "$program_folder" 2>&1)"
elif [[ -e $program_folder/print-agent-start.exe ]] ||
    ! grep -qF "] Deleted $win_starter" "$work/remove.out" ||
    ! grep -qF "] $win_program is in use by an agent in a user's session: it was moved aside and is deleted at the next restart" "$work/remove.out" ||
    ! grep -qF "] The folder C:\\Program Files\\Tavrel is deleted at the next restart." "$work/remove.out" ||
    ! grep -qF "] Tavrel Print Agent was removed for all users." "$work/remove.out"; then
    fail remove_for_all_users "$(cat "$work/remove.out")"
elif [[ -n $(while read -r name; do [[ $pending == *"$name"* ]] || echo "$name"; done <<<"$aside") ]]; then
    fail remove_for_all_users "not every file moved aside is deleted at the restart ($aside): $pending"
else
    pass remove_for_all_users
fi

# The restart: the running agent ends with the session, then Windows deletes what waited for it.
wineserver -k
timeout 30 wineserver -w
timeout 120 wineboot -r </dev/null >/dev/null 2>&1
if [[ ! -e $program_folder ]]; then
    pass restart_deletes_the_rest
else
    fail restart_deletes_the_rest "left: $(ls -A "$program_folder")"
fi

echo "$passed passed, $failed failed"
((failed == 0))
