#!/usr/bin/env bash
# What the session check (who opened each connection, asked of the system) costs: GET /health and
# a 2 KiB print, each against the agent's real listener with the check off and on, in one run and
# interleaved so both see the same machine noise. Prints a markdown table; loopback only.
#
#   bench/session_check_bench.sh [-d SECONDS] [-r REPETITIONS] [-c CONNECTIONS]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
duration=5
repetitions=5
connections=16
bench_agent=$repo/build/native/bench/tavrel_session_check_agent
sink=$repo/build/native/tests/tavrel_tcp_sink

while getopts "d:r:c:h" option; do
    case $option in
        d) duration=$OPTARG ;;
        r) repetitions=$OPTARG ;;
        c) connections=$OPTARG ;;
        *) sed -n '2,6p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
    esac
done

fail() {
    echo "session_check_bench: $*" >&2
    exit 1
}
for tool in wrk ss; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x "$bench_agent" ] && [ -x "$sink" ] ||
    fail "needs $bench_agent and $sink (cmake --preset native && cmake --build build/native -j2)"

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-session-bench.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_listening() {
    for _ in $(seq 100); do
        [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
        sleep 0.1
    done
    fail "nothing listens on $1"
}

mkdir -p "$work/jobs"
sink_port=$(pick_port)
"$sink" --port "$sink_port" --dir "$work/jobs" >"$work/sink.out" 2>&1 &
pids+=($!)
wait_listening "$sink_port"
declare -A port_of pid_of
for check in off on; do
    port_of[$check]=$(pick_port)
    "$bench_agent" "${port_of[$check]}" "$check" >"$work/agent-$check.out" 2>&1 &
    pids+=($!)
    pid_of[$check]=$!
    wait_listening "${port_of[$check]}"
done

# 2 048 bytes of receipt data, Base64-encoded.
data=$(head -c 2048 /dev/zero | tr '\0' 'R' | base64 -w0)
cat >"$work/print.lua" <<LUA
wrk.method = "POST"
wrk.headers["Origin"] = "http://localhost"
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Connection"] = "close"
wrk.body = '{"printer":{"ip":"127.0.0.1","port":$sink_port},"dataBase64":"$data"}'
LUA

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
clock_ticks=$(getconf CLK_TCK)

# Prints requests/s and the agent's CPU time per request in µs (all its threads, user and system):
# on a machine shared with other work the CPU time per request varies far less than the rate.
run() {
    local kind=$1 check=$2 out=$work/$1-$2-$3.txt cpu_before cpu_after
    local script=()
    [ "$kind" = print ] && script=(-s "$work/print.lua")
    local path=/health
    [ "$kind" = print ] && path=/print
    cpu_before=$(cpu_ticks "${pid_of[$check]}")
    timeout $((duration + 30)) wrk -t2 "-c$connections" "-d${duration}s" "${script[@]}" \
        -H 'Connection: close' "http://127.0.0.1:${port_of[$check]}$path" >"$out" 2>&1 ||
        fail "wrk failed: $(cat "$out")"
    grep -q "Non-2xx" "$out" && fail "$kind with the check $check: answers other than 200: $(cat "$out")"
    cpu_after=$(cpu_ticks "${pid_of[$check]}")
    awk -v t=$((cpu_after - cpu_before)) -v k="$clock_ticks" '
        /requests in/ { requests = $1 } /^Requests\/sec:/ { rate = $2 }
        END { printf "%s\t%.1f", rate, t / k * 1e6 / requests }' "$out"
}

printf 'kind\tcheck\trun\trps\tcpu_us\n' >"$work/runs.tsv"
for run_number in $(seq "$repetitions"); do
    if [ $((run_number % 2)) = 1 ]; then order="off on"; else order="on off"; fi
    for kind in health print; do
        for check in $order; do
            echo "run $run_number/$repetitions: $kind, check $check" >&2
            printf '%s\t%s\t%s\t%s\n' "$kind" "$check" "$run_number" "$(run "$kind" "$check" "$run_number")" \
                >>"$work/runs.tsv"
        done
    done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -F'\t' -v k="$1" -v c="$2" -v col="${3:-4}" 'NR > 1 && $1 == k && $2 == c { print $col }' "$work/runs.tsv"; }

echo
echo "## Session check: requests/s of the agent's listener, $connections connections, one per request ($repetitions runs of ${duration} s, medians)"
echo
echo "$(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u '+%Y-%m-%d %H:%M UTC'), wrk -t2"
echo
echo "| request | requests/s off | requests/s on | on/off (median of per-run pairs) | range | agent CPU µs/request off | on | on/off |"
echo "|---|---|---|---|---|---|---|---|"
for kind in health print; do
    paste <(column_of "$kind" on) <(column_of "$kind" off) | awk '{ print $1 / $2 }' >"$work/ratio-$kind"
    cpu_off=$(column_of "$kind" off 5 | median)
    cpu_on=$(column_of "$kind" on 5 | median)
    printf '| %s | %.0f | %.0f | %.3f | %.3f – %.3f | %.1f | %.1f | %.3f |\n' \
        "$([ "$kind" = health ] && echo 'GET /health' || echo 'POST /print, 2 KiB')" \
        "$(column_of "$kind" off | median)" "$(column_of "$kind" on | median)" \
        "$(median <"$work/ratio-$kind")" "$(sort -g "$work/ratio-$kind" | head -n 1)" \
        "$(sort -g "$work/ratio-$kind" | tail -n 1)" "$cpu_off" "$cpu_on" \
        "$(awk -v a="$cpu_on" -v b="$cpu_off" 'BEGIN { printf "%.3f", a / b }')"
done
