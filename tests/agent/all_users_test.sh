#!/usr/bin/env bash
# An administrator installs the agent once for every user of a Linux machine, for real: root runs
# --install --all-users into a root folder of the test's own (TAVREL_TEST_SYSTEM_ROOT, so the real
# /etc is never written), then three system users (made here when missing) each run what their
# desktop's autostart would run at login, the entry's Exec line:
#   - each user's agent answers for that user on a port of its own and logs into that user's
#     own folder;
#   - a user whose own per-user autostart entry starts an agent at the same login gets one agent,
#     not two: the second start sees the first, ends with status 0 and says so in the log;
#   - --status of each user names the all-users entry;
#   - a user without root is refused --install/--remove --all-users (status 1) and nothing is
#     written;
#   - --remove --all-users takes the entry, the program and its folder away.
#
#   all_users_test.sh AGENT_BINARY
# Exits 77 (skipped) when not run as root or without setpriv and curl.
set -uo pipefail

agent=$(readlink -f "$1")
if [[ $(id -u) != 0 ]] || ! command -v setpriv >/dev/null || ! command -v curl >/dev/null; then
    echo "SKIP: needs root, setpriv and curl"
    exit 77
fi
source "$(dirname "$0")/../support/second_user.sh"
source "$(dirname "$0")/../support/many_users.sh"
users=(tavrel-all1 tavrel-all2 tavrel-all3)
for name in "${users[@]}"; do
    ensure_system_user "$name" || { echo "cannot create $name"; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-all-users.XXXXXX")
chmod 755 "$work"
root=$work/root
pids=()
failures=0

cleanup() {
    local name pid
    stop_agents "${pids[@]}"
    # Agents started by a per-user install detach from the test; they are this test's users'.
    for name in "${users[@]}"; do
        for pid in $(pgrep -u "$name" -x tavrel-print-ag); do
            stop_agents "$pid"
        done
    done
    rm -rf "$work"
}
trap cleanup EXIT

pass() { echo "PASS $1"; }
fail() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}

count=10
base=$(free_port_range "$count")
[[ -n $base ]] || { echo "no free port range"; exit 1; }

# as NAME CMD...: runs CMD as the user NAME with a home of its own under the work folder, as a
# login would set up: HOME, XDG_RUNTIME_DIR, and the test's system root.
as() {
    local name=$1 home=$work/home-$1
    shift
    setpriv --reuid="$(id -u "$name")" --regid="$(id -g "$name")" --clear-groups \
        env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" \
        TAVREL_TEST_SYSTEM_ROOT="$root" "$@"
}
for name in "${users[@]}"; do
    mkdir -p "$work/home-$name/run"
    chmod 700 "$work/home-$name/run"
    chown -R "$name:" "$work/home-$name"
done

# The answer of user NAME's own agent: the first port of the range whose /health, asked as NAME,
# is not another session's refusal. Prints "PORT BODY".
own_agent() {
    local name=$1 port body
    for ((port = base; port < base + count; port++)); do
        body=$(as "$name" curl -s --max-time 2 "http://127.0.0.1:$port/health") || continue
        [[ $body == *'"name":"tavrel-print-agent"'* && $body != *otherSession* ]] || continue
        echo "$port $body"
        return 0
    done
    return 1
}

# The agents user NAME runs (a stopped one whose parent never reaps it stays listed as a zombie
# in a container without an init that reaps: not counted).
agents_of() {
    ps -u "$1" -o stat=,comm= | awk '$1 !~ /^Z/ && $2 == "tavrel-print-ag"' | wc -l
}

wait_for_own_agent() {
    for _ in $(seq 100); do
        own_agent "$1" && return 0
        sleep 0.1
    done
    return 1
}

# ---------------------------------------------------------------------------------------------
# Refused without root, before anything is written.

for mode in --install --remove; do
    as tavrel-all1 "$agent" "$mode" --all-users --port "$base" >"$work/refused.out" 2>&1
    status=$?
    expected="--all-users changes what every user of this computer starts and needs root: run it with sudo. --install alone sets up auto-start for your own login without it."
    if ((status == 1)) && grep -qF -- "] $expected" "$work/refused.out" && [[ ! -e $root ]]; then
        pass "refused_without_root $mode"
    else
        fail "refused_without_root $mode" "status $status, root folder $(ls -A "$root" 2>&1): $(cat "$work/refused.out")"
    fi
done

# ---------------------------------------------------------------------------------------------
# The install, as root.

TAVREL_TEST_SYSTEM_ROOT=$root "$agent" --install --all-users --port "$base" --port-count "$count" \
    >"$work/install.out" 2>&1
status=$?
program=$root/usr/local/lib/tavrel/tavrel-print-agent
entry=$root/etc/xdg/autostart/tavrel-print-agent.desktop
expected_exec="Exec=\"$program\" \"--hidden\" \"--port\" \"$base\" \"--port-count\" \"$count\" \"--log-max-bytes\" \"1048576\" \"--installed\" \"--all-users\""
if ((status == 0)) && cmp -s "$agent" "$program" && [[ -x $program ]] &&
    grep -qxF -- "$expected_exec" "$entry" && grep -qF "] program: copied to $program" "$work/install.out" &&
    grep -qF "] autostart entry for all users installed: $entry" "$work/install.out"; then
    pass install_for_all_users
else
    fail install_for_all_users "status $status: $(cat "$work/install.out"); entry: $(cat "$entry" 2>&1)"
fi

# The Exec line as the desktop runs it. It holds no backslash, "$" or "`" here, so the shell's
# double quotes read it as the desktop entry rules do.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
if [[ $exec_line == *[\\\$\`]* ]]; then
    echo "the Exec line needs the full desktop entry unquoting: $exec_line"
    exit 1
fi
eval "exec_args=($exec_line)"

# ---------------------------------------------------------------------------------------------
# Two users log in: each gets an agent of its own, answering for that user, logging into that
# user's own folder.

declare -A ports
for name in tavrel-all1 tavrel-all2; do
    as "$name" "${exec_args[@]}" </dev/null >"$work/$name.out" 2>&1 &
    pids+=($!)
    if ! wait_for_own_agent "$name" >/dev/null; then
        fail "agent_for $name" "no agent answers for $name: $(cat "$work/$name.out")"
        continue
    fi
    read -r port body < <(own_agent "$name")
    ports[$name]=$port
    log=$work/home-$name/.local/state/tavrel/print-agent.log
    if [[ $body == *"\"session\":\"$name\""* ]] && grep -qF "listening on http://127.0.0.1:$port" "$log" 2>/dev/null &&
        [[ $(stat -c %U "$log") == "$name" ]]; then
        pass "agent_for $name"
    else
        fail "agent_for $name" "port $port answer $body; log: $(cat "$log" 2>&1)"
    fi
done
if [[ -n ${ports[tavrel-all1]:-} && ${ports[tavrel-all1]:-} != "${ports[tavrel-all2]:-}" ]]; then
    pass ports_of_their_own
else
    fail ports_of_their_own "tavrel-all1 on ${ports[tavrel-all1]:-none}, tavrel-all2 on ${ports[tavrel-all2]:-none}"
fi

# --status of a user names the all-users entry and is ready.
as tavrel-all1 "$agent" --status --port "$base" --port-count "$count" >"$work/status.out" 2>&1
status=$?
if ((status == 0)) && grep -qxF "  all users: autostart entry installed ($entry)" "$work/status.out" &&
    grep -qxF "RESULT: ready — silent printing from any browser." "$work/status.out"; then
    pass status_names_all_users
else
    fail status_names_all_users "status $status: $(cat "$work/status.out")"
fi

# The same login's start again (the entry run twice, or a user's own auto-start after it): it
# sees this session's agent, ends with status 0 and says so in the user's log.
log1=$work/home-tavrel-all1/.local/state/tavrel/print-agent.log
timeout 30 setpriv --reuid="$(id -u tavrel-all1)" --regid="$(id -g tavrel-all1)" --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$work/home-tavrel-all1" XDG_RUNTIME_DIR="$work/home-tavrel-all1/run" \
    "${exec_args[@]}" </dev/null >"$work/again.out" 2>&1
status=$?
if ((status == 0)) &&
    grep -qF "] this session's agent already runs on http://127.0.0.1:${ports[tavrel-all1]:-x} — this start ends, one agent per session" "$log1" &&
    [[ $(agents_of tavrel-all1) == 1 ]]; then
    pass second_start_ends_quietly
else
    fail second_start_ends_quietly "status $status, agents of tavrel-all1: $(agents_of tavrel-all1); log: $(tail -n 3 "$log1" 2>&1)"
fi

# ---------------------------------------------------------------------------------------------
# A user with a per-user install of their own: at login the user's own entry and the all-users
# entry start together, and one agent serves the session.

name=tavrel-all3
as "$name" "$agent" --install --startup-folder --port "$base" --port-count "$count" \
    >"$work/own-install.out" 2>&1
own_entry=$work/home-$name/.config/autostart/tavrel-print-agent.desktop
# The install starts its agent at once; the login below starts afresh.
as "$name" "$agent" --stop --port "$base" --port-count "$count" >"$work/own-stop.out" 2>&1
own_exec=$(sed -n 's/^Exec=//p' "$own_entry")
if [[ -z $own_exec || $own_exec == *[\\\$\`]* ]]; then
    fail one_agent_with_own_install "no plain Exec line in $own_entry: $(cat "$work/own-install.out")"
else
    eval "own_args=($own_exec)"
    as "$name" "${own_args[@]}" </dev/null >"$work/own.out" 2>&1 &
    own_pid=$!
    as "$name" "${exec_args[@]}" </dev/null >"$work/machine.out" 2>&1 &
    machine_pid=$!
    pids+=("$own_pid" "$machine_pid")
    wait_for_own_agent "$name" >/dev/null
    # One of the two ends with status 0 (within the 10 s it gives the other to answer).
    ended=""
    for _ in $(seq 150); do
        if ! kill -0 "$own_pid" 2>/dev/null; then ended=$own_pid; break; fi
        if ! kill -0 "$machine_pid" 2>/dev/null; then ended=$machine_pid; break; fi
        sleep 0.1
    done
    if [[ -n $ended ]]; then
        wait "$ended"
        status=$?
    else
        status=none
    fi
    log3=$work/home-$name/.local/state/tavrel/print-agent.log
    if [[ $status == 0 ]] && [[ $(agents_of "$name") == 1 ]] && own_agent "$name" >/dev/null &&
        grep -qF "] this session's agent already runs on http://127.0.0.1:" "$log3"; then
        pass one_agent_with_own_install
    else
        fail one_agent_with_own_install "ended: ${ended:-none} status $status, agents: $(agents_of "$name"); log: $(tail -n 4 "$log3" 2>&1)"
    fi
    as "$name" "$agent" --status --port "$base" --port-count "$count" >"$work/status3.out" 2>&1
    if grep -qxF "  autostart entry: installed ($own_entry)" "$work/status3.out" &&
        grep -qxF "  all users: autostart entry installed ($entry)" "$work/status3.out"; then
        pass status_names_both
    else
        fail status_names_both "$(cat "$work/status3.out")"
    fi
fi

# ---------------------------------------------------------------------------------------------
# The removal, as root: the entry, the program and its folder; the users' own entries stay.

TAVREL_TEST_SYSTEM_ROOT=$root "$agent" --remove --all-users >"$work/remove.out" 2>&1
status=$?
if ((status == 0)) && [[ ! -e $entry && ! -e $program && ! -e ${program%/*} ]] &&
    grep -qF "] Removed the autostart entry for all users: $entry" "$work/remove.out" &&
    grep -qF "] Deleted $program" "$work/remove.out" &&
    grep -qF "] Tavrel Print Agent was removed for all users." "$work/remove.out" && [[ -e $own_entry ]]; then
    pass remove_for_all_users
else
    fail remove_for_all_users "status $status: $(cat "$work/remove.out")"
fi
TAVREL_TEST_SYSTEM_ROOT=$root "$agent" --remove --all-users >"$work/remove-again.out" 2>&1
status=$?
if ((status == 0)) && grep -qF "] No autostart entry for all users: $entry" "$work/remove-again.out"; then
    pass remove_again
else
    fail remove_again "status $status: $(cat "$work/remove-again.out")"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
