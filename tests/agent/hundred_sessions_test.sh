#!/usr/bin/env bash
# A hundred users on one Linux machine, for real, as on a terminal server: the system users
# tavrel-s000 to tavrel-s099 (made here when missing, and kept) each run an agent with the same
# configured port and a range of a hundred ports. Every agent must start on a port of its own;
# every user must find their own agent with at most two requests (the configured port, whose
# agent refuses another user's request and names the port of that user's agent, then that port);
# and no agent may print for another user.
#
#   hundred_sessions_test.sh AGENT_BINARY TCP_SINK_BINARY
# Exits 77 (skipped) when not run as root, or without setpriv, curl or ss.
set -uo pipefail

agent=$(readlink -f "$1")
sink_binary=$(readlink -f "$2")
users=100
origin="http://localhost:3000"

if [[ $(id -u) != 0 ]] || ! command -v setpriv >/dev/null || ! command -v curl >/dev/null ||
    ! command -v ss >/dev/null; then
    echo "SKIP: needs root (it creates users and runs agents as them), setpriv, curl and ss"
    exit 77
fi
source "$(dirname "$0")/../support/second_user.sh"
source "$(dirname "$0")/../support/many_users.sh"
ensure_many_users "$users" || { echo "cannot create the users tavrel-s000 to tavrel-s099"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-hundred.XXXXXX")
chmod 755 "$work"
pids=()
failures=0
cleanup() {
    stop_agents "${pids[@]}"
    rm -rf "$work"
}
trap cleanup EXIT
pass() { echo "PASS $1"; }
fail() {
    echo "FAIL $1: $2"
    failures=$((failures + 1))
}

base=$(free_port_range "$users")
[[ -n $base ]] || { echo "no free range of $users ports"; exit 1; }
last=$((base + users - 1))

mkdir -p "$work/sink"
"$sink_binary" --port 0 --dir "$work/sink" >"$work/sink.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
    grep -q "listening on" "$work/sink.out" && break
    sleep 0.05
done
sink_port=$(awk '/listening on/ { print $3; exit }' "$work/sink.out")
[[ -n $sink_port ]] || { echo "the sink did not start"; exit 1; }

# ---- every user's agent starts, each on a port of its own within the range ----
declare -A port_of owner_of
started=0
for ((i = 0; i < users; i++)); do
    if start_user_agent "$agent" "$work" "$i" "$base" "$users"; then
        pids+=("$STARTED_PID")
        port_of[$i]=$STARTED_PORT
        if [[ -n ${owner_of[$STARTED_PORT]:-} || $STARTED_PORT -lt $base || $STARTED_PORT -gt $last ]]; then
            fail "agent_$i" "took port $STARTED_PORT (range $base-$last, held by ${owner_of[$STARTED_PORT]:-nobody})"
        else
            owner_of[$STARTED_PORT]=$i
            started=$((started + 1))
        fi
    else
        fail "agent_$i" "did not start: $(cat "$work/$(many_user_name "$i")/agent.out")"
    fi
done
if ((started == users)); then pass "all_${users}_agents_started"; fi

as_user() {
    local name
    name=$(many_user_name "$1")
    shift
    setpriv --reuid="$(id -u "$name")" --regid="$(id -g "$name")" --init-groups "$@"
}
# status and body of one request, as user I
ask() {
    local i=$1 out=$2
    shift 2
    as_user "$i" curl -s --max-time 10 -o "$out" -w '%{http_code}' -H "Origin: $origin" "$@"
}
body_port() { sed -n 's/.*"agentPort":\([0-9]*\).*/\1/p' "$1"; }

# ---- each user finds their own agent in at most two requests ----
found=0
for ((i = 0; i < users; i++)); do
    name=$(many_user_name "$i")
    out="$work/$name/first.json"
    status=$(ask "$i" "$out" "http://127.0.0.1:$base/health")
    requests=1
    port=$base
    if [[ $status == 403 ]] && grep -qF '"otherSession":true' "$out"; then
        port=$(body_port "$out")
        if [[ -z $port ]]; then
            fail "find_$i" "the refusal names no port: $(cat "$out")"
            continue
        fi
        out="$work/$name/second.json"
        status=$(ask "$i" "$out" "http://127.0.0.1:$port/health")
        requests=2
    fi
    if [[ $status == 200 && $port == "${port_of[$i]:-}" ]] &&
        grep -qF "\"port\":$port,\"session\":\"$name\"" "$out"; then
        found=$((found + 1))
    else
        fail "find_$i" "after $requests requests: port $port (own ${port_of[$i]:-none}), status $status: $(cat "$out")"
    fi
done
if ((found == users)); then pass "each_user_found_own_agent_within_two_requests"; fi

# ---- each prints through their own agent, and no agent prints for another user ----
print_job() {
    local i=$1 port=$2 text=$3 out=$4
    ask "$i" "$out" -H 'Content-Type: application/json' \
        --data "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$sink_port},\"dataBase64\":\"$(printf '%s' "$text" | base64 -w0)\"}" \
        "http://127.0.0.1:$port/print"
}
own_ok=0
foreign_refused=0
for ((i = 0; i < users; i++)); do
    name=$(many_user_name "$i")
    other=$(((i + 1) % users))
    status=$(print_job "$i" "${port_of[$i]}" "own $name" "$work/$name/own.json")
    [[ $status == 200 ]] && own_ok=$((own_ok + 1)) || fail "own_print_$i" "status $status: $(cat "$work/$name/own.json")"
    status=$(print_job "$i" "${port_of[$other]}" "foreign $name" "$work/$name/foreign.json")
    if [[ $status == 403 ]] && grep -qF "\"otherSession\":true,\"agentPort\":${port_of[$i]}}" "$work/$name/foreign.json"; then
        foreign_refused=$((foreign_refused + 1))
    else
        fail "foreign_print_$i" "status $status: $(cat "$work/$name/foreign.json")"
    fi
done
((own_ok == users)) && pass "each_user_printed_through_own_agent"
((foreign_refused == users)) && pass "each_agent_refused_the_next_user_naming_their_port"

sleep 0.5
jobs=$(for f in "$work"/sink/job-*.bin; do cat "$f"; echo; done 2>/dev/null | sort)
expected=$(for ((i = 0; i < users; i++)); do echo "own $(many_user_name "$i")"; done | sort)
if [[ $jobs == "$expected" ]]; then
    pass "the_printer_got_each_users_own_receipt_once_and_nothing_foreign"
else
    fail printer_jobs "$(diff <(echo "$expected") <(echo "$jobs") | head -20)"
fi
printed_by_other=0
for ((i = 0; i < users; i++)); do
    name=$(many_user_name "$i")
    count=$(grep -c "printed" "$work/$name/agent.log" 2>/dev/null)
    ((count == 1)) || printed_by_other=$((printed_by_other + 1))
done
((printed_by_other == 0)) && pass "each_agent_printed_once" || fail each_agent_printed_once "$printed_by_other agents logged otherwise"

if ((failures > 0)); then
    echo "$failures failures"
    exit 1
fi
echo "all passed"
