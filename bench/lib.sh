# Shared by the benchmark scripts (sourced). The caller defines fail().

# Below the ephemeral range, so wrk's own client ports never collide with the servers'.
pick_port() {
    local port
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 12000))
        if [ -z "$(ss -Htan "( sport = :$port or dport = :$port )")" ]; then
            echo "$port"
            return 0
        fi
    done
    fail "found no free port"
}
