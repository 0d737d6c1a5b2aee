#!/usr/bin/env bash
# Prints through the real tavrel-print-agent.exe under Wine: jobs posted over HTTP reach a native
# TCP sink byte for byte, once through Wine's spooler into a raw CUPS queue that forwards to the
# sink, and once over the .exe's own raw TCP transport.
#
# Usage: tests/wine/print_test.sh PATH-TO-EXE PATH-TO-tavrel_tcp_sink
# Expects WINEPREFIX (an initialised prefix), a running persistent wineserver and a CUPS scheduler
# that lpadmin can reach (tests/wine/with_wine_env.sh or scripts/test-all.sh provide them).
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
queue=tavrel_wine_print_$$

cleanup() {
    stop_pids 100
    lpadmin -x "$queue" </dev/null 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to 30 s for job file number $2 (1-based) in sink folder $1; prints its path.
wait_for_job() {
    local file
    for ((i = 0; i < 300; i++)); do
        file=$(find "$work/$1" -name 'job-*.bin' | sort | sed -n "$2p")
        [[ -n $file ]] && {
            echo "$file"
            return 0
        }
        sleep 0.1
    done
    return 1
}


post_print() {
    curl -s --max-time 30 -o "$work/answer.json" -w '%{http_code}' \
        -H 'Content-Type: application/json' -H 'Origin: http://localhost:3000' \
        --data-binary "@$1" "http://127.0.0.1:$agent_port/print"
}

# A job body for printer JSON $1, data file $2 and document name $3, with the Base64 broken into
# lines by escaped CR LF, as some encoders write it.
job_body() {
    {
        printf '{"printer":%s,"docName":"%s","dataBase64":"' "$1" "$3"
        base64 -w 76 "$2" | sed 's/$/\\r\\n/' | tr -d '\n'
        printf '"}'
    } >"$work/body.json"
}

start_sink "$sink" spooled
spool_port=$sink_port
start_sink "$sink" direct
direct_port=$sink_port
start_sink "$sink" no_paper --status paper-out
no_paper_port=$sink_port
start_sink "$sink" resetting --reset-after 3
resetting_port=$sink_port
# Closes as soon as the receipt came: on a busy machine a later close may miss the agent's wait.
start_sink "$sink" closing --close-unread-after 0
closing_port=$sink_port
start_sink "$sink" over_answering --status several-bytes
over_answering_port=$sink_port

# Wine reads the CUPS printer list once per process: the queue must exist before the agent starts.
if ! lpadmin -p "$queue" -E -v "socket://127.0.0.1:$spool_port" </dev/null 2>"$work/lpadmin.err"; then
    echo "lpadmin failed: $(cat "$work/lpadmin.err")" >&2
    exit 1
fi

agent_port=$(free_port) || exit 1
wine "$exe" --port "$agent_port" --log 'C:\users\Public\print-test.log' </dev/null \
    >"$work/agent.out" 2>&1 &
pids+=($!)
agent_pid=$!
for ((i = 0; i < 300; i++)); do
    curl -s -o /dev/null --max-time 2 "http://127.0.0.1:$agent_port/health" && break
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
done

# Every byte value, then 1 MiB of random bytes.
for i in $(seq 0 255); do printf "\\$(printf '%03o' "$i")"; done >"$work/all-bytes.bin"
head -c 1048576 /dev/urandom >"$work/random.bin"

# Prints data file $work/$4.bin (document name $7) as job number $5 to printer JSON $2, expecting
# transport $3 and the bytes in sink folder $6; the check is named $1.
check_print() {
    local name=$1 printer=$2 transport=$3 data=$4 n=$5 folder=$6 job
    job_body "$printer" "$work/$data.bin" "$7"
    code=$(post_print "$work/body.json")
    expected_answer="{\"ok\":true,\"transport\":\"$transport\",\"bytes\":$(stat -c %s "$work/$data.bin")}"
    if [[ $code != 200 || $(cat "$work/answer.json") != "$expected_answer" ]]; then
        fail "$name" "status $code: $(cat "$work/answer.json")"
    elif ! job=$(wait_for_job "$folder" "$n"); then
        fail "$name" "nothing reached the sink ($folder)"
    elif ! cmp -s "$job" "$work/$data.bin"; then
        fail "$name" "the sink got $(stat -c %s "$job") different bytes"
    else
        pass "$name"
    fi
}

n=0
for data in all-bytes random; do
    n=$((n + 1))
    check_print "spooler_$data" "{\"osPrinterName\":\"$queue\"}" spooler "$data" $n spooled "Spooled $data"
    check_print "tcp_$data" "{\"ip\":\"127.0.0.1\",\"port\":$direct_port}" tcp "$data" $n direct "Direct $data"
done

printf '{"printer":{"osPrinterName":" No Such Printer "},"data":[1]}' >"$work/body.json"
code=$(post_print "$work/body.json")
expected='{"ok":false,"error":"OpenPrinter failed (Windows error 1801). Is \" No Such Printer \" installed for this Windows user?"}'
if [[ $code == 502 && $(cat "$work/answer.json") == "$expected" ]]; then
    pass unknown_printer
else
    fail unknown_printer "status $code: $(cat "$work/answer.json")"
fi

closed=$(free_port)
printf '{"printer":{"ip":"127.0.0.1","port":%s},"data":[1]}' "$closed" >"$work/body.json"
code=$(post_print "$work/body.json")
if [[ $code == 502 && $(cat "$work/answer.json") == *"Could not connect to 127.0.0.1:$closed: "*"(os error 10061)"* ]]; then
    pass refused_connection
else
    fail refused_connection "status $code: $(cat "$work/answer.json")"
fi

# Printers that fail once the job's bytes went out: one reads the receipt and resets before its
# delayed acknowledgement, one never reads and closes once the receipt came. The receipt may
# have printed: the answer says so, and the retry with the same job id prints nothing.
maybe_printed='{"ok":false,"error":"This receipt may already have printed: the printer'"'"'s connection failed while it was being sent. Check the printer; print it again with a new job id if it did not.","maybePrinted":true}'
for failing in resetting closing; do
    port_variable=${failing}_port
    printf '{"printer":{"ip":"127.0.0.1","port":%s},"jobId":"sale-%s","data":[27,64,10]}' \
        "${!port_variable}" "$failing" >"$work/body.json"
    code=$(post_print "$work/body.json")
    first=$(cat "$work/answer.json")
    retry_code=$(post_print "$work/body.json")
    retry=$(cat "$work/answer.json")
    wait_for_job "$failing" 1 >/dev/null
    sleep 0.3  # time for a retry that wrongly went out to reach the printer
    jobs=$(find "$work/$failing" -name 'job-*.bin' | wc -l)
    if [[ $code != 502 || $first != *"Failed to send print data to 127.0.0.1:${!port_variable}: "*"(os error 10054). Part of the receipt may have printed.\"}" ]]; then
        fail "maybe_printed_$failing" "status $code: $first"
    elif [[ $retry_code != 409 || $retry != "$maybe_printed" ]]; then
        fail "maybe_printed_$failing" "retry: status $retry_code: $retry"
    elif [[ $jobs != 1 ]]; then
        fail "maybe_printed_$failing" "the printer got $jobs connections, not 1"
    else
        pass "maybe_printed_$failing"
    fi
done

# Status: the spooler's view of a Wine printer (Wine may report any state, but it must answer),
# and a network printer out of paper, asked by the .exe itself.
post_to() {
    curl -s --max-time 30 -o "$work/answer.json" -w '%{http_code}' \
        -H 'Content-Type: application/json' -H 'Origin: http://localhost:3000' \
        --data-binary "$2" "http://127.0.0.1:$agent_port$1"
}
code=$(post_to /printer-status "{\"printer\":{\"osPrinterName\":\"$queue\"}}")
spooler_status='^\{"ok":true,"printerStatus":\{"ready":(true|false),"reasons":\[[a-z",-]*\],"source":"spooler","queuedJobs":[0-9]+\}\}$'
if [[ $code == 200 && $(cat "$work/answer.json") =~ $spooler_status ]]; then
    pass spooler_status
else
    fail spooler_status "status $code: $(cat "$work/answer.json")"
fi
code=$(post_to /printer-status '{"printer":{"osPrinterName":" No Such Printer "}}')
if [[ $code == 502 && $(cat "$work/answer.json") == "$expected" ]]; then
    pass spooler_status_unknown_printer
else
    fail spooler_status_unknown_printer "status $code: $(cat "$work/answer.json")"
fi
no_paper="{\"ip\":\"127.0.0.1\",\"port\":$no_paper_port}"
code=$(post_to /printer-status "{\"printer\":$no_paper}")
if [[ $code == 200 && $(cat "$work/answer.json") == '{"ok":true,"printerStatus":{"ready":false,"reasons":["paper-out"],"source":"printer"}}' ]]; then
    pass network_status
else
    fail network_status "status $code: $(cat "$work/answer.json")"
fi
# Three status bytes to one request, then "paper end": no status reply, whatever each byte says.
code=$(post_to /printer-status "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$over_answering_port}}")
if [[ $code == 200 && $(cat "$work/answer.json") == '{"ok":true,"printerStatus":{"ready":null,"reasons":[],"source":"printer"}}' ]]; then
    pass network_status_several_bytes
else
    fail network_status_several_bytes "status $code: $(cat "$work/answer.json")"
fi
code=$(post_to /print "{\"printer\":$no_paper,\"checkStatus\":true,\"data\":[65]}")
if [[ $code == 409 && $(cat "$work/answer.json") == *"is not ready: out of paper. Load paper, then print again."* ]]; then
    pass checked_print_held_back
else
    fail checked_print_held_back "status $code: $(cat "$work/answer.json")"
fi
code=$(post_to /print "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$direct_port},\"checkStatus\":true,\"data\":[65]}")
if [[ $code == 200 && $(cat "$work/answer.json") == '{"ok":true,"transport":"tcp","bytes":1,"printerStatus":null}' ]]; then
    pass checked_print_silent_printer
else
    fail checked_print_silent_printer "status $code: $(cat "$work/answer.json")"
fi

log=$WINEPREFIX/drive_c/users/Public/print-test.log
expected_lines=(
    "printed 256 bytes via spooler -> $queue (Spooled all-bytes)"
    "printed 256 bytes via tcp -> 127.0.0.1:$direct_port (Direct all-bytes)"
    "printed 1048576 bytes via spooler -> $queue (Spooled random)"
    "print failed ( No Such Printer ): OpenPrinter failed (Windows error 1801). Is \" No Such Printer \" installed for this Windows user?"
)
missing=()
for line in "${expected_lines[@]}"; do
    grep -qF "] $line" "$log" 2>/dev/null || missing+=("$line")
done
if ((${#missing[@]} == 0)); then
    pass job_log_lines
else
    fail job_log_lines "missing: ${missing[*]} in: $(cat "$log" 2>/dev/null)"
fi

echo "$passed passed, $failed failed"
((failed == 0))
