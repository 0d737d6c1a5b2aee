#!/usr/bin/env bash
# Job ids across a killed tavrel-print-agent.exe under Wine: the .exe keeps its job-id journal in
# %LOCALAPPDATA%\Tavrel, its process is killed after the printer received a receipt and before
# the page had its answer, and the restarted .exe answers the retry "maybe printed" without a
# second job at the printer, and a retry of an earlier printed job as a duplicate.
#
# Usage: tests/wine/journal_test.sh PATH-TO-EXE PATH-TO-tavrel_tcp_sink
# Expects WINEPREFIX (an initialised prefix) and a running persistent wineserver
# (tests/wine/with_wine_env.sh or scripts/test-all.sh provide them).
set -uo pipefail

exe=${1:-}
sink=${2:-}
if [[ -z $exe || ! -f $exe || -z $sink || ! -x $sink ]]; then
    echo "usage: $0 PATH-TO-EXE PATH-TO-tavrel_tcp_sink" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_wine_prefix
begin_wine_test

cleanup() {
    stop_pids 100
    rm -rf "$work"
    [[ -n ${journal:-} ]] && rm -f "$journal" "$journal.lock"
    rm -f "$log"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

log=$WINEPREFIX/drive_c/users/Public/journal-test-$$.log

start_sink "$sink" jobs

agent_port=$(free_port) || exit 1
journal=$(find "$WINEPREFIX/drive_c/users" -maxdepth 1 -mindepth 1 -type d ! -name Public | head -1)
journal=$journal/AppData/Local/Tavrel/job-ids-$agent_port.journal

# Starts the .exe on $agent_port with its default journal; its process id lands in $agent_pid.
start_agent() {
    wine "$exe" --port "$agent_port" --log "C:\\users\\Public\\journal-test-$$.log" </dev/null \
        >>"$work/agent.out" 2>&1 &
    agent_pid=$!
    pids+=("$agent_pid")
    for ((i = 0; i < 300; i++)); do
        curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$agent_port/health" && return 0
        kill -0 "$agent_pid" 2>/dev/null || break
        sleep 0.1
    done
    echo "the agent did not start: $(cat "$work/agent.out")" >&2
    exit 1
}

# Posts a 3-byte job with job id $1; the answer lands in $work/answer.json, the status is printed.
post_job() {
    curl -s --max-time 30 -o "$work/answer.json" -w '%{http_code}' \
        -H 'Content-Type: application/json' -H 'Origin: http://localhost:3000' \
        --data-binary "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$sink_port},\"data\":[27,64,10],\"jobId\":\"$1\"}" \
        "http://127.0.0.1:$agent_port/print"
}

jobs_at_sink() {
    find "$work/jobs" -name 'job-*.bin' | wc -l
}

start_agent
code=$(post_job sale-1)
if [[ $code == 200 && -f $journal ]] && grep -q ' sale-1 tcp 3 ' "$journal"; then
    pass "journal_in_localappdata"
else
    fail "journal_in_localappdata" "status $code; journal $journal: $(cat "$journal" 2>&1)"
fi

# The second receipt: the agent is killed once the printer has the bytes, within the wait after
# sending, before it answers.
post_job sale-2 >"$work/killed.code" &
curl_pid=$!
for ((i = 0; i < 2000; i++)); do
    [[ -n $(ss -Htn state established "( dport = :$sink_port )") ]] && break
    sleep 0.005
done
kill -KILL "$agent_pid"
wait "$agent_pid" 2>/dev/null
wait "$curl_pid"
for ((i = 0; i < 50 && $(jobs_at_sink) < 2; i++)); do sleep 0.1; done
second=$(find "$work/jobs" -name 'job-*.bin' | sort | sed -n 2p)
if [[ $(cat "$work/killed.code") == 000 && -n $second ]] && cmp -s "$second" <(printf '\033@\n'); then
    pass "killed_after_the_printer_had_the_receipt"
else
    fail "killed_after_the_printer_had_the_receipt" \
        "answer $(cat "$work/killed.code"), second job: $(od -c "${second:-/dev/null}" | head -2)"
fi

start_agent
maybe='{"ok":false,"error":"This receipt may already have printed before the agent restarted. Check the printer; print it again with a new job id if it did not.","maybePrinted":true}'
code=$(post_job sale-2)
if [[ $code == 409 && $(cat "$work/answer.json") == "$maybe" ]]; then
    pass "retry_after_the_kill_is_maybe_printed"
else
    fail "retry_after_the_kill_is_maybe_printed" "status $code: $(cat "$work/answer.json")"
fi
code=$(post_job sale-1)
if [[ $code == 200 && $(cat "$work/answer.json") == '{"ok":true,"transport":"tcp","bytes":3,"duplicate":true}' ]]; then
    pass "retry_of_a_printed_job_is_a_duplicate"
else
    fail "retry_of_a_printed_job_is_a_duplicate" "status $code: $(cat "$work/answer.json")"
fi
sleep 0.5
if [[ $(jobs_at_sink) == 2 ]]; then
    pass "no_second_job_at_the_printer"
else
    fail "no_second_job_at_the_printer" "$(jobs_at_sink) jobs at the sink"
fi
if grep -q '] refused job sale-2 from http://localhost:3000: it may have printed before the agent restarted' "$log"; then
    pass "maybe_printed_is_logged"
else
    fail "maybe_printed_is_logged" "$(tail -5 "$log")"
fi

echo "$passed passed, $failed failed"
[[ $failed == 0 ]]
