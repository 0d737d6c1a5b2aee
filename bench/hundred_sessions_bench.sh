#!/usr/bin/env bash
# A hundred idle agents, one for each of the users tavrel-s000 to tavrel-s099 (made when missing
# and kept, as by the hundred_sessions suite), as a terminal server with a hundred sessions runs
# them: their private memory, and the CPU time and wake-ups they cost while idle.
#
#   bench/hundred_sessions_bench.sh [-n AGENTS] [-i IDLE_SECONDS] [-w SETTLE_SECONDS] [-a AGENT]
#
# Private memory is Private_Clean + Private_Dirty of /proc/PID/smaps_rollup (what each agent costs
# on its own; the shared libraries' pages are counted once for the machine, not per agent). Idle
# CPU is utime + stime of /proc/PID/stat over the idle interval, and wake-ups the context switches
# of all the agent's threads (/proc/PID/task/*/status) over the same interval. Needs root.
set -uo pipefail

count=100
idle=10
# A thread that served a connection waits 10 s for the next one before it ends: the agents have
# served each other's start-up probes, so they are idle only once those threads are gone.
settle=12
agent=build/native/tavrel-print-agent
while getopts "n:i:w:a:" option; do
    case $option in
        n) count=$OPTARG ;;
        i) idle=$OPTARG ;;
        w) settle=$OPTARG ;;
        a) agent=$OPTARG ;;
        *) exit 2 ;;
    esac
done
agent=$(readlink -f "$agent")
[[ -x $agent ]] || { echo "no agent at $agent (build it: cmake --build build/native)" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "needs root: it makes users and runs an agent as each" >&2; exit 2; }

here=$(dirname "$(readlink -f "$0")")
source "$here/../tests/support/second_user.sh"
source "$here/../tests/support/many_users.sh"
ensure_many_users "$count" || { echo "cannot create the users" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-hundred-bench.XXXXXX")
chmod 755 "$work"
pids=()
trap 'stop_agents "${pids[@]}"; rm -rf "$work"' EXIT

base=$(free_port_range "$count")
[[ -n $base ]] || { echo "no free range of $count ports" >&2; exit 1; }
echo "date: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "agent: $agent ($(git -C "$here/.." rev-parse --short HEAD 2>/dev/null || echo unknown)), ports $base-$((base + count - 1))"
started=$(date +%s.%N)
for ((i = 0; i < count; i++)); do
    start_user_agent "$agent" "$work" "$i" "$base" "$count" || { echo "agent $i did not start" >&2; exit 1; }
    pids+=("$STARTED_PID")
done
echo "started $count agents in $(echo "$(date +%s.%N) - $started" | bc) s; settling for $settle s"
sleep "$settle"

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
switches() { awk '/ctxt_switches/ { s += $2 } END { print s + 0 }' /proc/"$1"/task/*/status 2>/dev/null; }
declare -A cpu0 sw0 threads0
for pid in "${pids[@]}"; do
    cpu0[$pid]=$(cpu_ticks "$pid")
    sw0[$pid]=$(switches "$pid")
    threads0[$pid]=$(ls "/proc/$pid/task" | wc -l)
done
sleep "$idle"
rows="$work/rows"
: >"$rows"
for pid in "${pids[@]}"; do
    private=$(awk '/^Private_(Clean|Dirty):/ { s += $2 } END { print s }' "/proc/$pid/smaps_rollup")
    rss=$(awk '/^Rss:/ { print $2 }' "/proc/$pid/smaps_rollup")
    pss=$(awk '/^Pss:/ { print $2 }' "/proc/$pid/smaps_rollup")
    threads=$(awk '/^Threads:/ { print $2 }' "/proc/$pid/status")
    cpu=$(($(cpu_ticks "$pid") - cpu0[$pid]))
    woke=$(($(switches "$pid") - sw0[$pid]))
    echo "$private $rss $pss $threads $cpu $woke ${threads0[$pid]}" >>"$rows"
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
echo
echo "| per agent ($count agents, idle ${idle} s) | min | median | max | sum |"
echo "|---|---|---|---|---|"
column_stats() {
    local column=$1 label=$2 scale=$3
    sort -n -k"$column" "$rows" | awk -v c="$column" -v label="$label" -v scale="$scale" '
        { v[NR] = $c; s += $c }
        END { printf "| %s | %s | %s | %s | %s |\n", label, v[1] * scale, v[int((NR + 1) / 2)] * scale, v[NR] * scale, s * scale }'
}
column_stats 1 "private memory, KiB (Private_Clean + Private_Dirty)" 1
column_stats 2 "resident set, KiB (Rss)" 1
column_stats 3 "proportional set, KiB (Pss)" 1
column_stats 7 "threads at the start of the idle interval" 1
column_stats 4 "threads at its end" 1
column_stats 5 "CPU time while idle, ms" "$(echo "1000 / $ticks" | bc -l | cut -c1-6)"
column_stats 6 "context switches while idle (wake-ups)" 1
