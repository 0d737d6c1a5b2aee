#!/usr/bin/env bash
# GET /health with one connection per request, the agent against an nginx that answers the same
# body and headers, both in one run and interleaved so they share the machine's noise; plus the
# agent's resident memory at idle and while serving. Prints markdown tables; loopback only.
#
#   bench/http_bench.sh [-d SECONDS] [-r REPETITIONS] [-c "16 64"] [-t WRK_THREADS]
#                       [-a AGENT_BINARY] [-k]
#
# -k keeps the temporary folder (raw wrk output, smaps, nginx config) and prints its path.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
duration=10
repetitions=5
connection_counts="16 64"
wrk_threads=2
agent=$repo/build/native/tavrel-print-agent
keep=0

usage() {
    sed -n '2,9p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

while getopts "d:r:c:t:a:kh" option; do
    case $option in
        d) duration=$OPTARG ;;
        r) repetitions=$OPTARG ;;
        c) connection_counts=$OPTARG ;;
        t) wrk_threads=$OPTARG ;;
        a) agent=$OPTARG ;;
        k) keep=1 ;;
        *) usage ;;
    esac
done

fail() {
    echo "http_bench: $*" >&2
    exit 1
}

for number in "$duration" "$repetitions" "$wrk_threads" $connection_counts; do
    case $number in '' | *[!0-9]* | 0) fail "not a positive whole number: '$number'" ;; esac
done
for tool in wrk nginx ss curl timeout getconf /usr/bin/time; do
    command -v "$tool" >/dev/null || fail "$tool is not installed"
done
[ -x "$agent" ] || fail "no agent binary at $agent (cmake --preset native && cmake --build build/native)"
agent=$(readlink -f "$agent")

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-http-bench.XXXXXX")
time_pid=""
agent_pid=""
nginx_pid=""
sampler_pid=""

# Ends only the processes this script started, each by its recorded PID.
stop_pid() {
    local pid=$1 signal=$2
    [ -n "$pid" ] || return 0
    kill "-$signal" "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
}

cleanup() {
    stop_pid "$sampler_pid" TERM
    stop_pid "$agent_pid" TERM
    stop_pid "$time_pid" TERM
    stop_pid "$nginx_pid" QUIT
    if [ "$keep" = 1 ]; then
        echo "raw output kept in $work" >&2
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

wait_listening() {
    local port=$1 pid=$2
    for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || return 1
        [ -n "$(ss -Hltn "sport = :$port")" ] && return 0
        sleep 0.1
    done
    return 1
}

status_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
passive_opens() {
    awk '$1 == "Tcp:" && !seen { for (i = 1; i <= NF; i++) column[$i] = i; seen = 1; next }
         $1 == "Tcp:" { print $column["PassiveOpens"] }' /proc/net/snmp
}

# The first child of process $1, waiting up to 5 s for it to appear; empty if none did.
first_child() {
    local child=""
    for _ in $(seq 50); do
        child=$(awk '{ print $1 }' "/proc/$1/task/$1/children" 2>/dev/null || true)
        [ -n "$child" ] && break
        sleep 0.1
    done
    echo "$child"
}

# ---- the agent, under /usr/bin/time for its maximum resident set ----
agent_port=$(pick_port)
/usr/bin/time -v -o "$work/agent.time" "$agent" --port "$agent_port" --quiet \
    >"$work/agent.out" 2>&1 &
time_pid=$!
agent_pid=$(first_child "$time_pid")
[ -n "$agent_pid" ] || fail "the agent did not start"
wait_listening "$agent_port" "$agent_pid" || fail "the agent is not listening: $(cat "$work/agent.out")"

# Idle: after start-up (printer enumeration included), before any request.
sleep 2
idle_rss=$(status_kib "$agent_pid" VmRSS)
idle_anon=$(status_kib "$agent_pid" RssAnon)
idle_file=$(status_kib "$agent_pid" RssFile)
idle_pss=$(awk '$1 == "Pss:" { print $2 }' "/proc/$agent_pid/smaps_rollup")
cp "/proc/$agent_pid/smaps" "$work/agent-idle.smaps"
awk -v exe="$agent" '
    /^[0-9a-f]+-[0-9a-f]+ / { name = ($6 == "") ? "[anon]" : $6 }
    $1 == "Rss:" { rss[name] += $2 }
    END { for (n in rss) if (rss[n] > 0) printf "%d\t%s\n", rss[n], n }' \
    "$work/agent-idle.smaps" | sort -rn >"$work/agent-idle.by-mapping"

# ---- nginx: one worker, no keep-alive, same body and headers, its own files only ----
nginx_port=$(pick_port)
mkdir -p "$work/nginx/temp"
health_body=$(curl -s --max-time 5 "http://127.0.0.1:$agent_port/health")
[ -n "$health_body" ] || fail "the agent gave no /health body"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process on;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    keepalive_timeout 0;
    server_tokens off;
    client_body_temp_path $work/nginx/temp/body;
    proxy_temp_path $work/nginx/temp/proxy;
    fastcgi_temp_path $work/nginx/temp/fastcgi;
    uwsgi_temp_path $work/nginx/temp/uwsgi;
    scgi_temp_path $work/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        location = /health {
            default_type "application/json; charset=utf-8";
            add_header Cache-Control "no-store" always;
            add_header Access-Control-Allow-Methods "GET, POST, OPTIONS" always;
            add_header Access-Control-Allow-Headers "content-type, x-tavrel-print-token" always;
            add_header Access-Control-Max-Age "600" always;
            add_header Access-Control-Allow-Private-Network "true" always;
            add_header Vary "Origin" always;
            return 200 '$health_body';
        }
    }
}
EOF
nginx -p "$work/nginx/" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" \
    >"$work/nginx/console.out" 2>&1 &
nginx_pid=$!
wait_listening "$nginx_port" "$nginx_pid" ||
    fail "nginx is not listening: $(cat "$work/nginx/console.out" "$work/nginx/error.log" 2>/dev/null)"
nginx_worker=$(first_child "$nginx_pid")
[ -n "$nginx_worker" ] || fail "nginx started no worker"

# Both must give the same answer; nginx adds only Server and Date, which it cannot leave out.
answer_shape() {
    curl -si --max-time 5 "http://127.0.0.1:$1/health" | tr -d '\r' |
        awk 'NR == 1 || body { print; next } /^$/ { body = 1; print; next }
             { split($0, kv, ":"); name = tolower(kv[1]); if (name != "server" && name != "date") print }' |
        sort
}
answer_shape "$agent_port" >"$work/agent.answer"
answer_shape "$nginx_port" >"$work/nginx.answer"
if ! diff "$work/agent.answer" "$work/nginx.answer" >"$work/answer.diff"; then
    fail "the two servers answer differently: $(cat "$work/answer.diff")"
fi

# ---- the runs ----
to_ms() {
    case $1 in
        *us) awk -v v="${1%us}" 'BEGIN { printf "%.3f", v / 1000 }' ;;
        *ms) awk -v v="${1%ms}" 'BEGIN { printf "%.3f", v }' ;;
        *m) awk -v v="${1%m}" 'BEGIN { printf "%.3f", v * 60000 }' ;;
        *s) awk -v v="${1%s}" 'BEGIN { printf "%.3f", v * 1000 }' ;;
        *) echo "nan" ;;
    esac
}

clock_ticks=$(getconf CLK_TCK)
printf 'server\tconnections\trun\trequests_per_s\tp50_ms\tp99_ms\trequests\tconnect_errors\tread_errors\twrite_errors\ttimeouts\tnon_2xx\topens_per_request\tcpu_us_per_request\tpeak_rss_kib\n' \
    >"$work/runs.tsv"

sample_memory() {
    local pid=$1 out=$2 limit=$3
    for _ in $(seq "$limit"); do
        awk '$1 == "VmRSS:" { rss = $2 } $1 == "Threads:" { threads = $2 }
             END { print rss "\t" threads }' "/proc/$pid/status" >>"$out" 2>/dev/null || return 0
        sleep 0.05
    done
}

run_one() {
    local server=$1 connections=$2 run=$3 port pid out cpu_before opens_before peak=""
    if [ "$server" = agent ]; then port=$agent_port pid=$agent_pid; else port=$nginx_port pid=$nginx_worker; fi
    out=$work/wrk-$server-c$connections-$run.txt
    cpu_before=$(cpu_ticks "$pid")
    opens_before=$(passive_opens)
    if [ "$server" = agent ]; then
        : >"$work/samples-c$connections-$run.tsv"
        sample_memory "$agent_pid" "$work/samples-c$connections-$run.tsv" $((duration * 20 + 200)) &
        sampler_pid=$!
    fi
    timeout $((duration + 30)) wrk "-t$wrk_threads" "-c$connections" "-d${duration}s" --latency \
        -H 'Connection: close' "http://127.0.0.1:$port/health" >"$out" 2>&1 ||
        fail "wrk failed: $(cat "$out")"
    local cpu_after opens_after
    cpu_after=$(cpu_ticks "$pid")
    opens_after=$(passive_opens)
    if [ "$server" = agent ]; then
        stop_pid "$sampler_pid" TERM
        sampler_pid=""
        peak=$(sort -n "$work/samples-c$connections-$run.tsv" | tail -n 1 | cut -f1)
    fi
    local requests rps p50 p99 errors non2xx
    requests=$(awk '/requests in/ { print $1 }' "$out")
    rps=$(awk '/^Requests\/sec:/ { print $2 }' "$out")
    p50=$(to_ms "$(awk '$1 == "50%" { print $2 }' "$out")")
    p99=$(to_ms "$(awk '$1 == "99%" { print $2 }' "$out")")
    errors=$(awk '/Socket errors:/ { gsub(",", ""); print $4 "\t" $6 "\t" $8 "\t" $10 }' "$out")
    [ -n "$errors" ] || errors=$'0\t0\t0\t0'
    non2xx=$(awk '/Non-2xx or 3xx responses:/ { print $NF }' "$out")
    if [ -z "$requests" ] || [ -z "$rps" ]; then
        fail "could not read the wrk output: $(cat "$out")"
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$server" "$connections" "$run" "$rps" \
        "$p50" "$p99" "$requests" "$errors" "${non2xx:-0}" \
        "$(awk -v o=$((opens_after - opens_before)) -v r="$requests" 'BEGIN { printf "%.3f", o / r }')" \
        "$(awk -v t=$((cpu_after - cpu_before)) -v k="$clock_ticks" -v r="$requests" \
            'BEGIN { printf "%.1f", t / k * 1e6 / r }')" "${peak:--}" >>"$work/runs.tsv"
}

# A short warm-up of each, not counted (page cache, first thread stacks, nginx worker start).
for server_port in "$agent_port" "$nginx_port"; do
    timeout 30 wrk -t1 -c4 -d1s -H 'Connection: close' "http://127.0.0.1:$server_port/health" \
        >/dev/null 2>&1 || true
done

total=$((repetitions * $(wc -w <<<"$connection_counts") * 2))
done_runs=0
for run in $(seq "$repetitions"); do
    # Alternate which server goes first, so a slow drift of the machine favours neither.
    if [ $((run % 2)) = 1 ]; then order="agent nginx"; else order="nginx agent"; fi
    for connections in $connection_counts; do
        for server in $order; do
            done_runs=$((done_runs + 1))
            echo "run $done_runs/$total: $server, $connections connections" >&2
            run_one "$server" "$connections" "$run"
        done
    done
done

serving_hwm=$(status_kib "$agent_pid" VmHWM)
serving_threads_after=$(status_kib "$agent_pid" Threads)
stop_pid "$agent_pid" TERM
agent_pid=""
for _ in $(seq 50); do
    kill -0 "$time_pid" 2>/dev/null || break
    sleep 0.1
done
wait "$time_pid" 2>/dev/null || true
time_pid=""
time_max_rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/agent.time")

# ---- the report ----
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR == 0) print "nan"; else if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { awk -F'\t' -v s="$1" -v c="$2" -v col="$3" 'NR > 1 && $1 == s && $2 == c { print $col }' "$work/runs.tsv"; }
sum_of() { column_of "$@" | awk '{ s += $1 } END { print s + 0 }'; }
kib_to_mib() { awk -v k="$1" 'BEGIN { printf "%.2f", k / 1024 }'; }

echo
echo "## GET /health, one connection per request ($repetitions runs of ${duration} s each, medians)"
echo
echo "$(nproc) CPUs ($(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo)), $(date -u '+%Y-%m-%d %H:%M UTC'), wrk -t$wrk_threads, agent $(basename "$agent")"
echo
echo "| connections | server | requests/s | p50 ms | p99 ms | server CPU µs/request | connections opened/request | socket errors connect/read/write/timeout (all runs) | non-2xx (all runs) |"
echo "|---|---|---|---|---|---|---|---|---|"
for connections in $connection_counts; do
    for server in agent nginx; do
        printf '| %s | %s | %.0f | %.2f | %.2f | %.1f | %.3f | %s/%s/%s/%s | %s |\n' "$connections" "$server" \
            "$(column_of $server "$connections" 4 | median)" "$(column_of $server "$connections" 5 | median)" \
            "$(column_of $server "$connections" 6 | median)" "$(column_of $server "$connections" 14 | median)" \
            "$(column_of $server "$connections" 13 | median)" \
            "$(sum_of $server "$connections" 8)" "$(sum_of $server "$connections" 9)" \
            "$(sum_of $server "$connections" 10)" "$(sum_of $server "$connections" 11)" \
            "$(sum_of $server "$connections" 12)"
    done
done
echo
echo "| connections | agent/nginx requests/s (median of the per-run pairs) | range over runs |"
echo "|---|---|---|"
for connections in $connection_counts; do
    paste <(column_of agent "$connections" 4) <(column_of nginx "$connections" 4) |
        awk '{ print $1 / $2 }' >"$work/ratios-c$connections"
    printf '| %s | %.2f | %.2f – %.2f |\n' "$connections" "$(median <"$work/ratios-c$connections")" \
        "$(sort -g "$work/ratios-c$connections" | head -n 1)" "$(sort -g "$work/ratios-c$connections" | tail -n 1)"
done

echo
echo "## Agent resident memory"
echo
peak_of() { column_of agent "$1" 15 | sort -n | tail -n 1; }
echo "| measure | KiB | MiB |"
echo "|---|---|---|"
printf '| idle VmRSS (after start, no request) | %s | %s |\n' "$idle_rss" "$(kib_to_mib "$idle_rss")"
printf '| idle RssAnon / RssFile | %s / %s | %s / %s |\n' "$idle_anon" "$idle_file" \
    "$(kib_to_mib "$idle_anon")" "$(kib_to_mib "$idle_file")"
printf '| idle Pss (shared pages divided among their users) | %s | %s |\n' "$idle_pss" "$(kib_to_mib "$idle_pss")"
for connections in $connection_counts; do
    printf '| highest VmRSS sampled every 50 ms, %s connections | %s | %s |\n' "$connections" \
        "$(peak_of "$connections")" "$(kib_to_mib "$(peak_of "$connections")")"
done
printf '| VmHWM after all runs | %s | %s |\n' "$serving_hwm" "$(kib_to_mib "$serving_hwm")"
printf '| /usr/bin/time -v maximum resident set | %s | %s |\n' "$time_max_rss" "$(kib_to_mib "$time_max_rss")"
printf '| threads left after the runs | %s | |\n' "$serving_threads_after"

echo
echo "### Idle resident set by mapping"
echo
awk -F'\t' -v exe="$agent" '
    $2 == exe { group = "the agent executable" }
    $2 ~ /\/(libc\.so|ld-linux[^\/]*\.so)[^\/]*$/ { group = "C library and dynamic loader" }
    $2 !~ /^\[/ && $2 != exe && $2 !~ /\/(libc\.so|ld-linux[^\/]*\.so)[^\/]*$/ { group = "other shared libraries (libcups and what it pulls in)" }
    $2 ~ /^\[/ { group = "heap, stacks, anonymous" }
    { sum[group] += $1; if ($2 !~ /^\[/) count[group]++ }
    END { for (g in sum) printf "%d\t%s\t%d\n", sum[g], g, count[g] }' "$work/agent-idle.by-mapping" |
    sort -rn | awk -F'\t' 'BEGIN { print "| group | Rss KiB | files |"; print "|---|---|---|" }
                           { printf "| %s | %d | %s |\n", $2, $1, ($3 > 0 ? $3 : "") }'
echo
echo "| mapping | Rss KiB |"
echo "|---|---|"
head -n 14 "$work/agent-idle.by-mapping" | awk -F'\t' '{ n = $2; sub(/.*\//, "", n); printf "| %s | %d |\n", n, $1 }'
echo "| (all $(wc -l <"$work/agent-idle.by-mapping") mappings with resident pages) | $(awk -F'\t' '{ s += $1 } END { print s }' "$work/agent-idle.by-mapping") |"

echo
echo "## Targets"
echo
ratio_min=1000
for connections in $connection_counts; do
    r=$(median <"$work/ratios-c$connections")
    ratio_min=$(awk -v a="$ratio_min" -v b="$r" 'BEGIN { print (b < a) ? b : a }')
done
verdict() { awk -v v="$1" -v limit="$2" -v op="$3" 'BEGIN { ok = (op == ">=") ? v >= limit : v < limit; print ok ? "met" : "missed" }'; }
p99_16=$(column_of agent 16 6 | median)
peak_64=$(peak_of 64 2>/dev/null || true)
echo "| target | measured | verdict |"
echo "|---|---|---|"
printf '| agent >= 0.8x nginx requests/s | %.2fx (lowest median ratio) | %s |\n' "$ratio_min" "$(verdict "$ratio_min" 0.8 '>=')"
[ -n "$p99_16" ] && [ "$p99_16" != nan ] &&
    printf '| p99 < 5 ms at 16 connections | %.2f ms | %s |\n' "$p99_16" "$(verdict "$p99_16" 5 '<')"
printf '| idle RSS < 2 MiB | %s MiB | %s |\n' "$(kib_to_mib "$idle_rss")" "$(verdict "$idle_rss" 2048 '<')"
if [ -n "$peak_64" ]; then
    worst=$(printf '%s\n%s\n' "$peak_64" "$serving_hwm" | sort -n | tail -n 1)
    printf '| RSS < 8 MiB while serving 64 connections | %s MiB (VmHWM %s MiB) | %s |\n' \
        "$(kib_to_mib "$peak_64")" "$(kib_to_mib "$serving_hwm")" "$(verdict "$worst" 8192 '<')"
fi
