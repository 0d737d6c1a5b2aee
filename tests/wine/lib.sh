# Shared by the Wine test scripts (sourced).

# Waits up to $2 tenths of a second for process $1 to end; true when it has ended.
wait_for_exit() {
    local pid=$1 tenths=$2
    for ((i = 0; i < tenths; i++)); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$pid" 2>/dev/null
}

# Asks process $1 to end and kills it when it has not ended within $2 tenths of a second.
stop_process() {
    kill -TERM "$1" 2>/dev/null
    wait_for_exit "$1" "$2" || kill -KILL "$1" 2>/dev/null
}

# Test results: PASS/FAIL lines and the counts the closing line reports.
passed=0
failed=0
pass() {
    echo "PASS $1"
    passed=$((passed + 1))
}
fail() {
    echo "FAIL $1: $2"
    failed=$((failed + 1))
}

# A TCP port on 127.0.0.1 that nothing listens on right now, below the ports the system hands out
# for outgoing connections (one of those, even closed, can keep a port from being bound for a while).
free_port() {
    local ephemeral_low
    read -r ephemeral_low _ < /proc/sys/net/ipv4/ip_local_port_range
    for ((i = 0; i < 200; i++)); do
        local port=$((20000 + RANDOM % (ephemeral_low - 20000 - 2)))
        if [[ -z $(ss -Htln "sport = :$port") ]]; then
            echo "$port"
            return 0
        fi
    done
    return 1
}
