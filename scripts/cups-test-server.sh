#!/bin/sh
# Starts a CUPS scheduler with raw test queues that forward every job to a TCP sink on 127.0.0.1,
# and removes them again afterwards.
#
#   cups-test-server.sh start QUEUE [QUEUE...]   (sink port: TAVREL_TEST_SINK_PORT, default 9109)
#   cups-test-server.sh stop
#
# A scheduler that is already running (a developer's own) is reused and left running; only a cupsd
# started here is stopped. The state lives in $TMPDIR (or /tmp): the pid file exists only while a
# cupsd started by this script runs, and the queue file lists the queues this script created.
set -eu

state_dir=${TMPDIR:-/tmp}
pid_file=$state_dir/tavrel-cups-test-server.pid
queue_file=$state_dir/tavrel-cups-test-server.queues
lock_file=$state_dir/tavrel-cups-test-server.lock
log_file=$state_dir/tavrel-cups-test-server.log
sink_port=${TAVREL_TEST_SINK_PORT:-9109}
cupsd=/usr/sbin/cupsd

fail() {
    echo "cups-test-server: $*" >&2
    exit 1
}

usage() {
    echo "usage: $0 start QUEUE [QUEUE...] | stop" >&2
    exit 2
}

scheduler_running() {
    lpstat -r </dev/null 2>/dev/null | grep -qx 'scheduler is running'
}

# The pid file may outlive its cupsd (a crash, a reboot); a recycled PID must not be taken for it.
started_pid() {
    [ -f "$pid_file" ] || return 1
    pid=$(cat "$pid_file")
    case $pid in '' | *[!0-9]*) return 1 ;; esac
    if [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = cupsd ] && alive "$pid"; then
        echo "$pid"
    else
        return 1
    fi
}

# kill -0 also succeeds for a zombie, which an unreaped cupsd becomes (a container's PID 1 may
# never reap it), so the process state decides.
alive() {
    state=$(sed -n 's/^[0-9]* ([^)]*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ]
}

# CUPS compares queue names without regard to case.
queue_recorded() {
    [ -f "$queue_file" ] && grep -qixF -- "$1" "$queue_file"
}

start_scheduler() {
    if pid=$(started_pid); then
        :
    elif scheduler_running; then
        rm -f "$pid_file"
        echo "cups-test-server: reusing the running scheduler (it will be left running)"
        return 0
    else
        rm -f "$pid_file"
        [ -x "$cupsd" ] || fail "$cupsd is missing (install the cups package)"
        # Its output goes to a file so that it never holds the caller's pipes open, and it must not
        # inherit the lock.
        "$cupsd" -f </dev/null >>"$log_file" 2>&1 9>&- &
        pid=$!
        echo "$pid" >"$pid_file"
    fi
    tries=0
    until scheduler_running; do
        if ! alive "$pid"; then
            rm -f "$pid_file"
            tail -n 20 "$log_file" >&2 2>/dev/null || true
            fail "cupsd exited at start (log: $log_file, /var/log/cups/error_log)"
        fi
        tries=$((tries + 1))
        [ "$tries" -le 100 ] || fail "cupsd (PID $pid) did not answer within 10 s"
        sleep 0.1
    done
}

create_queue() {
    name=$1
    uri=socket://127.0.0.1:$sink_port
    if ! queue_recorded "$name"; then
        existing=$(lpstat -v "$name" </dev/null 2>/dev/null | sed -n 's/^device for [^:]*: //p')
        # A queue of the same name that is not a test queue belongs to someone else: leave it alone.
        if [ -n "$existing" ] && [ "$existing" != "$uri" ]; then
            fail "queue '$name' already exists with device $existing; choose another name"
        fi
        echo "$name" >>"$queue_file"
    fi
    lpadmin -p "$name" -E -v "$uri" </dev/null || fail "lpadmin could not create queue '$name'"
}

# A backend for test queues whose printer is in a chosen state: the device URI names the state
# reasons it reports on its error output, as a real backend does (tavrel-state:/media-empty-error,
# tavrel-state:/door-open-error); it takes each job's bytes and prints nothing. The scheduler runs
# backends from this folder when a job starts, so a running one needs no restart.
state_backend=/usr/lib/cups/backend/tavrel-state
install_state_backend() {
    [ -w "$(dirname "$state_backend")" ] || {
        echo "cups-test-server: cannot install $state_backend (not writable)" >&2
        return 0
    }
    temporary=$state_backend.new.$$
    cat >"$temporary" <<'BACKEND'
#!/bin/sh
# Without arguments the scheduler asks which devices this backend finds: none to list.
[ $# -eq 0 ] && exit 0
state=${DEVICE_URI#*:/}
if [ $# -ge 6 ]; then cat -- "$6" >/dev/null; else cat >/dev/null; fi
echo "STATE: +$state" >&2
exit 0
BACKEND
    chmod 0755 "$temporary"
    mv -f "$temporary" "$state_backend"
}

start() {
    [ $# -ge 1 ] || usage
    install_state_backend
    start_scheduler
    for name in "$@"; do
        create_queue "$name"
    done
    echo "cups-test-server: queues ready: $* (sink 127.0.0.1:$sink_port)"
}

stop() {
    [ $# -eq 0 ] || usage
    if [ -f "$queue_file" ]; then
        if scheduler_running; then
            while IFS= read -r name; do
                [ -z "$name" ] || lpadmin -x "$name" </dev/null ||
                    echo "cups-test-server: could not remove queue '$name'" >&2
            done <"$queue_file"
        else
            echo "cups-test-server: scheduler not running; queues left in place:" \
                "$(tr '\n' ' ' <"$queue_file")" >&2
        fi
        rm -f "$queue_file"
    fi
    if pid=$(started_pid); then
        kill "$pid" 2>/dev/null || true
        tries=0
        while alive "$pid"; do
            tries=$((tries + 1))
            if [ "$tries" -gt 100 ]; then
                echo "cups-test-server: cupsd (PID $pid) ignored SIGTERM for 10 s; killing it" >&2
                kill -KILL "$pid" 2>/dev/null || true
                break
            fi
            sleep 0.1
        done
        echo "cups-test-server: stopped cupsd (PID $pid)"
    fi
    rm -f "$pid_file"
}

[ $# -ge 1 ] || usage
command=$1
shift

# Two callers at once (parallel CI steps) must not both start a cupsd.
mkdir -p "$state_dir"
exec 9>"$lock_file"
flock -w 30 9 || fail "another cups-test-server.sh held $lock_file for 30 s"

case $command in
    start) start "$@" ;;
    stop) stop "$@" ;;
    *) usage ;;
esac
