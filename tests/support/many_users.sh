# Sourced by the suites and benchmarks that run one agent for each of many Linux users, the way a
# terminal server runs one per session. Needs second_user.sh sourced first.
#
# many_user_name I: the name of user I (tavrel-s000, tavrel-s001, ...).
many_user_name() { printf 'tavrel-s%03d' "$1"; }

# ensure_many_users COUNT: makes the system users tavrel-s000 onwards that do not exist yet. They
# are kept for later runs (never deleted here: another run may be using them at this moment).
ensure_many_users() {
    local count=$1 i
    for ((i = 0; i < count; i++)); do
        ensure_system_user "$(many_user_name "$i")" || return 1
    done
}

# free_port_range COUNT: a base port with COUNT ports after it that nothing listens on, below the
# ports the system hands out for port 0 and outgoing connections (tests running beside this one
# take those at any moment). Prints nothing when none was found.
free_port_range() {
    local count=$1 listening ephemeral_low candidate clash offset _
    listening=$(ss -Htln | awk '{ n = split($4, a, ":"); print a[n] }' | sort -un)
    read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
    for _ in $(seq 50); do
        candidate=$((20000 + RANDOM % (ephemeral_low - 20000 - count - 2)))
        clash=0
        for ((offset = 0; offset < count; offset++)); do
            if grep -qx "$((candidate + offset))" <<<"$listening"; then
                clash=1
                break
            fi
        done
        if ((clash == 0)); then
            echo "$candidate"
            return 0
        fi
    done
}

# start_user_agent AGENT WORK I BASE COUNT: starts user I's agent on the range BASE..BASE+COUNT-1
# with a home and runtime folder of its own under WORK, and waits until it serves. Sets
# STARTED_PID to the agent's own PID (setpriv and env replace themselves with it) and
# STARTED_PORT to the port it took.
start_user_agent() {
    local agent=$1 work=$2 i=$3 base=$4 count=$5 name uid gid home
    name=$(many_user_name "$i")
    uid=$(id -u "$name") && gid=$(id -g "$name") || return 1
    home="$work/$name"
    mkdir -p "$home/run"
    chmod 700 "$home/run"
    chown -R "$uid:$gid" "$home"
    setpriv --reuid="$uid" --regid="$gid" --init-groups \
        env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" \
        "$agent" --port "$base" --port-count "$count" --log "$home/agent.log" \
        >"$home/agent.out" 2>&1 &
    STARTED_PID=$!
    local _
    for _ in $(seq 500); do
        if grep -q "running in the foreground" "$home/agent.out" 2>/dev/null; then
            STARTED_PORT=$(sed -n 's|.* listening on http://127.0.0.1:\([0-9]*\).*|\1|p' \
                "$home/agent.out" | head -n 1)
            return 0
        fi
        kill -0 "$STARTED_PID" 2>/dev/null || return 1
        sleep 0.02
    done
    return 1
}

# stop_agents PID...: ends each agent, waiting up to 5 s for each before killing it.
stop_agents() {
    local pid _
    for pid in "$@"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "$@"; do
        for _ in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
}
