#!/usr/bin/env bash
# Runs a Windows test program under Wine with a printer it can print to and check: a native TCP sink
# (tavrel_tcp_sink of the native build) behind a raw CUPS queue of its own. The program finds
#   TAVREL_WINE_SINK_QUEUE  the queue, created before Wine starts (Wine reads the list once)
#   TAVREL_WINE_SINK_DIR    the Linux folder where each job lands as job-NNNNNN.bin
# Without the sink program or a running scheduler it runs the program without these, and the tests
# that need them skip.
#
# Usage: tests/wine/with_print_sink.sh PATH-TO-tavrel_tcp_sink PROGRAM.exe [ARGUMENT...]
set -uo pipefail

if [[ $# -lt 2 ]]; then
    echo "usage: $0 PATH-TO-tavrel_tcp_sink PROGRAM.exe [ARGUMENT...]" >&2
    exit 2
fi
sink_program=$1
shift

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

if [[ ! -x $sink_program ]]; then
    echo "with_print_sink: $sink_program is missing (build the native preset); no sink" >&2
    exec wine "$@"
fi
if ! lpstat -r </dev/null 2>/dev/null | grep -qx 'scheduler is running'; then
    echo "with_print_sink: no CUPS scheduler is running; no sink" >&2
    exec wine "$@"
fi

work=$(mktemp -d)
sink_pid=""
queue=""
cleanup() {
    [[ -n $queue ]] && lpadmin -x "$queue" </dev/null 2>/dev/null
    if [[ -n $sink_pid ]]; then
        stop_process "$sink_pid" 50
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/jobs"
"$sink_program" --port 0 --dir "$work/jobs" </dev/null >"$work/sink.out" 2>"$work/sink.err" &
sink_pid=$!
port=""
for ((i = 0; i < 100; i++)); do
    port=$(sed -n 's/^listening on \([0-9][0-9]*\)$/\1/p' "$work/sink.out")
    [[ -n $port ]] && break
    kill -0 "$sink_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ -z $port ]]; then
    echo "with_print_sink: the sink did not start:" >&2
    cat "$work/sink.err" >&2
    exit 1
fi

queue=Tavrel_Wine_Sink_$$
if ! timeout 30 lpadmin -p "$queue" -E -v "socket://127.0.0.1:$port" </dev/null; then
    echo "with_print_sink: could not create the CUPS queue $queue" >&2
    queue=""
    exit 1
fi
export TAVREL_WINE_SINK_QUEUE=$queue TAVREL_WINE_SINK_DIR=$work/jobs

wine "$@"
