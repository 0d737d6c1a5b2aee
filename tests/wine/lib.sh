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
