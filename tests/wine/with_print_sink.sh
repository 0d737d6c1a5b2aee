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

pids=()
work=$(mktemp -d)
queue=""
cleanup() {
    [[ -n $queue ]] && lpadmin -x "$queue" </dev/null 2>/dev/null
    stop_pids 50
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

start_sink "$sink_program" jobs

queue=Tavrel_Wine_Sink_$$
if ! timeout 30 lpadmin -p "$queue" -E -v "socket://127.0.0.1:$sink_port" </dev/null; then
    echo "with_print_sink: could not create the CUPS queue $queue" >&2
    queue=""
    exit 1
fi
export TAVREL_WINE_SINK_QUEUE=$queue TAVREL_WINE_SINK_DIR=$work/jobs

wine "$@"
