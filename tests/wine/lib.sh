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

# ---------------------------------------------------------------------------------------------
# For a test in a Wine prefix of its own, with an X server of its own. The caller sets `work`
# (its temporary folder), `shared_prefix` (an initialised prefix to copy, or empty), exports
# WINEPREFIX (inside `work`) and sets `xvfb_pid=""` before calling these.

# Waits (up to 30 s) until something answers HTTP on /health of port $1.
wait_for_http() {
    for ((i = 0; i < 300; i++)); do
        [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 2 \
            "http://127.0.0.1:$1/health") != 000 ]] && return 0
        sleep 0.1
    done
    return 1
}

# Xvfb on a free display, exported as DISPLAY; its PID in `xvfb_pid`. Exits the test on failure.
start_xvfb() {
    local display tries
    for ((display = 90 + RANDOM % 100, tries = 0; tries < 20; display++, tries++)); do
        [[ -e /tmp/.X11-unix/X$display || -e /tmp/.X$display-lock ]] && continue
        Xvfb ":$display" -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
        xvfb_pid=$!
        for ((i = 0; i < 50; i++)); do
            [[ -e /tmp/.X11-unix/X$display ]] && break
            sleep 0.1
        done
        [[ -e /tmp/.X11-unix/X$display ]] && kill -0 "$xvfb_pid" 2>/dev/null && break
        xvfb_pid=""
    done
    if [[ -z $xvfb_pid ]]; then
        echo "could not start Xvfb: $(cat "$work/xvfb.log")" >&2
        exit 1
    fi
    export DISPLAY=:$display
}

# The prefix: a copy of the shared one, or a new one; then its server and Wine's background
# services, started here so that they do not hold the output pipes of the first test program.
prepare_own_prefix() {
    if [[ -n $shared_prefix && -f $shared_prefix/system.reg ]]; then
        cp -a "$shared_prefix" "$WINEPREFIX"
        rm -f "$WINEPREFIX/wineserver"  # a copy gets a server of its own
    else
        mkdir -p "$WINEPREFIX"
        if ! timeout 300 wineboot -i >"$work/wineboot.log" 2>&1; then
            echo "wineboot -i failed: $(cat "$work/wineboot.log")" >&2
            exit 1
        fi
        timeout 120 wineserver -w
    fi
    wineserver -p >/dev/null 2>&1
    timeout 120 wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1
}

# Ends the processes in `pids`, every program of the prefix, and Xvfb; deletes `work` unless
# KEEP_WORK is set.
end_own_prefix() {
    for pid in "${pids[@]}"; do
        stop_process "$pid" 50
    done
    if [[ -f $WINEPREFIX/system.reg ]]; then
        wineserver -k 2>/dev/null
        timeout 30 wineserver -w 2>/dev/null
    fi
    [[ -n $xvfb_pid ]] && stop_process "$xvfb_pid" 50
    [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}
