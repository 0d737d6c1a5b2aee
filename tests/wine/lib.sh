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
# For a test in a Wine prefix of its own, with an X server of its own. The caller starts with
# begin_own_prefix_test (below) before calling these.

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

# Xvfb, then the prefix started under it (a Wine server started without a display keeps refusing
# message boxes), with the stand-in task-scheduler tool $1 as its schtasks.exe. Sets `system32`,
# `user`, `profile` (the user's folder in the prefix), `user_sid` (the SID the prefix's registry
# of the user is named by) and `task_name` (the user's logon task, which carries the SID).
start_prefix_with_stand_in() {
    start_xvfb
    prepare_own_prefix
    system32=$WINEPREFIX/drive_c/windows/system32
    cp "$1" "$system32/schtasks.exe"
    user=$(id -un)
    profile=$WINEPREFIX/drive_c/users/$user
    user_sid=$(sed -n 's/^;; All keys relative to REGISTRY\\\\User\\\\\(S-[0-9-]*\)$/\1/p' \
        "$WINEPREFIX/user.reg" | head -n 1)
    if [[ -z $user_sid ]]; then
        echo "no user SID in $WINEPREFIX/user.reg" >&2
        exit 1
    fi
    task_name="Tavrel Print Agent-$user_sid"
}

# Ends the processes in `pids`, every program of the prefix, and Xvfb; deletes `work` unless
# KEEP_WORK is set.
end_own_prefix() {
    stop_pids 50
    if [[ -f $WINEPREFIX/system.reg ]]; then
        wineserver -k 2>/dev/null
        timeout 30 wineserver -w 2>/dev/null
    fi
    [[ -n $xvfb_pid ]] && stop_process "$xvfb_pid" 50
    [[ -n ${KEEP_WORK:-} ]] || rm -rf "$work"
}

# ---------------------------------------------------------------------------------------------
# Start-up shared by the test scripts.

# Wine quiet and without a display (a test that shows windows starts its own Xvfb), UTF-8 text,
# no processes yet in `pids`, and a fresh temporary folder in `work` that the script's clean-up
# removes.
begin_wine_test() {
    export WINEDEBUG=-all LC_ALL=C.UTF-8
    unset DISPLAY
    pids=()
    work=$(mktemp -d)
}

# begin_wine_test for a test in a prefix of its own: `shared_prefix` is the run's prefix (copied
# by prepare_own_prefix when initialised, else empty), WINEPREFIX the test's own inside `work`.
begin_own_prefix_test() {
    begin_wine_test
    shared_prefix=${WINEPREFIX:-}
    export WINEPREFIX=$work/prefix
    xvfb_pid=""
}

# Exits (status 1) naming the first of the tools $@ that is not installed.
require_tools() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || {
            echo "$tool is missing (scripts/install-packages.sh all)" >&2
            exit 1
        }
    done
}

# Exits (status 2) unless WINEPREFIX names the test run's prefix.
require_wine_prefix() {
    if [[ -z ${WINEPREFIX:-} ]]; then
        echo "WINEPREFIX must be set (see tests/wine/with_wine_env.sh)" >&2
        exit 2
    fi
}

# The version every place in the .exe must show: the project version in CMakeLists.txt (the one
# place it is set), unless TAVREL_EXPECTED_VERSION names another. Exits (status 2) when it cannot
# tell.
expected_version() {
    local version=${TAVREL_EXPECTED_VERSION:-$(sed -n \
        's/^ *project(tavrel_print_agent VERSION \([0-9.]*\) .*/\1/p' \
        "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt" | head -n 1)}
    if [[ ! $version =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
        echo "cannot tell the expected version (got '$version'); set TAVREL_EXPECTED_VERSION" >&2
        exit 2
    fi
    echo "$version"
}

# Starts the native TCP sink program $1 writing each job into $work/$2 (further arguments go to
# the sink); its port lands in `sink_port`, its process id in `pids`. Exits the test when the sink
# does not start.
start_sink() {
    local program=$1 name=$2 pid
    mkdir -p "$work/$name"
    "$program" --port 0 --dir "$work/$name" "${@:3}" </dev/null >"$work/$name.out" 2>&1 &
    pid=$!
    pids+=("$pid")
    for ((i = 0; i < 100; i++)); do
        sink_port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$work/$name.out")
        [[ -n $sink_port ]] && return 0
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "the sink did not start: $(cat "$work/$name.out")" >&2
    exit 1
}

# Ends every process in `pids` (each asked first, killed after $1 tenths of a second) and reaps it.
stop_pids() {
    local pid
    for pid in "${pids[@]}"; do
        stop_process "$pid" "$1"
        wait "$pid" 2>/dev/null
    done
}
