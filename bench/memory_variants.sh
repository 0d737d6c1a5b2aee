#!/usr/bin/env bash
# How much of the agent's resident memory comes from libcups: links the agent's own objects
# (from the native build) four ways and measures each one idle and while serving 64 connections.
#
#   product        the agent as built: libcups linked, printers listed at start
#   linked-unused  libcups linked but never called
#   dlopen         libcups loaded with dlopen for the start-up list, unloaded afterwards
#   none           no libcups in the process (the floor for listing printers out of process)
#
#   bench/memory_variants.sh [-r STARTS] [-d SERVE_SECONDS]
#
# Needs a native build (cmake --preset native && cmake --build build/native) and wrk; loopback only.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build/native
starts=3
serve_seconds=3

while getopts "r:d:h" option; do
    case $option in
        r) starts=$OPTARG ;;
        d) serve_seconds=$OPTARG ;;
        *)
            sed -n '2,12p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
            exit 2
            ;;
    esac
done

fail() {
    echo "memory_variants: $*" >&2
    exit 1
}

for number in "$starts" "$serve_seconds"; do
    case $number in '' | *[!0-9]* | 0) fail "not a positive whole number: '$number'" ;; esac
done
for tool in wrk ss g++ timeout; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
core=$build/src/libtavrel_core.a
entry=$build/src/CMakeFiles/tavrel-print-agent.dir/main/entry_posix.cpp.o
if [ ! -f "$core" ] || [ ! -f "$entry" ] || [ ! -x "$build/tavrel-print-agent" ]; then
    fail "no native build in $build"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-memory-variants.XXXXXX")
agent_pid=""
cleanup() {
    if [ -n "$agent_pid" ]; then
        kill "$agent_pid" 2>/dev/null || true
        wait "$agent_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The product's flags (RelWithDebInfo, warnings as errors) and its link options.
compile=(g++ -std=c++23 -O2 -g -DNDEBUG -Wall -Wextra -Wpedantic -Wshadow -Werror
    -I "$repo/src" -I "$build/generated")
link=(-static-libstdc++ -static-libgcc -pthread)
for variant in dlopen none; do
    "${compile[@]}" -c "$repo/bench/memory/printer_enumeration_$variant.cpp" -o "$work/$variant.o"
done
cp "$build/tavrel-print-agent" "$work/product"
g++ "$entry" "$work/none.o" "$core" -o "$work/linked-unused" "${link[@]}" -Wl,--no-as-needed -lcups
g++ "$entry" "$work/dlopen.o" "$core" -o "$work/dlopen" "${link[@]}" -Wl,--as-needed
g++ "$entry" "$work/none.o" "$core" -o "$work/none" "${link[@]}" -Wl,--as-needed

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# One start: idle figures after 2 s without a request, then the high-water mark after serving.
measure() {
    local binary=$1 port
    port=$(pick_port)
    "$binary" --port "$port" --quiet >"$work/agent.out" 2>&1 &
    agent_pid=$!
    for _ in $(seq 100); do
        [ -n "$(ss -Hltn "sport = :$port")" ] && break
        kill -0 "$agent_pid" 2>/dev/null || fail "$binary did not start: $(cat "$work/agent.out")"
        sleep 0.1
    done
    sleep 2
    local idle_rss idle_hwm idle_pss
    idle_rss=$(kib "$agent_pid" VmRSS)
    idle_hwm=$(kib "$agent_pid" VmHWM)
    idle_pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$agent_pid/smaps_rollup")
    timeout $((serve_seconds + 30)) wrk -t2 -c64 "-d${serve_seconds}s" -H 'Connection: close' \
        "http://127.0.0.1:$port/health" >"$work/wrk.out" 2>&1 || fail "wrk failed: $(cat "$work/wrk.out")"
    printf '%s\t%s\t%s\t%s\t%s\n' "$idle_rss" "$idle_pss" "$idle_hwm" \
        "$(kib "$agent_pid" VmHWM)" "$(kib "$agent_pid" VmRSS)"
    kill "$agent_pid"
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

variants="product linked-unused dlopen none"
# Interleaved, so a busy moment of the machine does not land on one variant only.
for start in $(seq "$starts"); do
    for variant in $variants; do
        echo "start $start/$starts: $variant" >&2
        measure "$work/$variant" >>"$work/$variant.tsv"
    done
done

echo
echo "## Agent resident memory by libcups linkage (medians of $starts starts, KiB)"
echo
echo "| variant | shared libraries | idle VmRSS | idle Pss | VmHWM at idle | VmHWM after ${serve_seconds} s at 64 connections | VmRSS after serving |"
echo "|---|---|---|---|---|---|---|"
for variant in $variants; do
    libraries=$(ldd "$work/$variant" | grep -c '=>' || true)
    printf '| %s | %s |' "$variant" "$libraries"
    for column in 1 2 3 4 5; do
        printf ' %s |' "$(cut -f"$column" "$work/$variant.tsv" | median)"
    done
    echo
done
