#!/usr/bin/env bash
# Two users on one Linux machine, for real: root and the system user tavrel-test (made here when
# missing) each run an agent with the same configured port. The second agent must move to the next
# port; each user's requests reach only that user's agent, the other user's are refused with
# "otherSession", and each user's print jobs reach only its own agent's printer (a TCP sink). A
# request of the other user that resets its connection at once prints nothing and takes no job id.
#
#   two_users_test.sh AGENT_BINARY TCP_SINK_BINARY ABORTIVE_CLIENT_BINARY
# Exits 77 (skipped) when not run as root or without setpriv.
set -uo pipefail

agent=$(readlink -f "$1")
sink_binary=$(readlink -f "$2")
abortive_client=$(readlink -f "$3")
user=tavrel-test
origin="http://localhost:3000"

if [[ $(id -u) != 0 ]] || ! command -v setpriv >/dev/null || ! command -v curl >/dev/null; then
    echo "SKIP: needs root, setpriv and curl"
    exit 77
fi
source "$(dirname "$0")/../support/second_user.sh"
source "$(dirname "$0")/../support/many_users.sh"
ensure_system_user "$user" || { echo "cannot create $user"; exit 1; }
uid=$(id -u "$user")
gid=$(id -g "$user")
as_user() { setpriv --reuid="$uid" --regid="$gid" --clear-groups "$@"; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tavrel-two-users.XXXXXX")
chmod 755 "$work"
mkdir -p "$work/home" "$work/sink-root" "$work/sink-user"
chown "$uid:$gid" "$work/home"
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

# A base port with the ports after it free: the two agents' and the sinks'.
base=$(free_port_range 22)
[[ -n $base ]] || { echo "no free port range"; exit 1; }
next=$((base + 1))

wait_for_text() {
    local file=$1 text=$2
    for _ in $(seq 100); do
        grep -qF -- "$text" "$file" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}

"$sink_binary" --port 0 --dir "$work/sink-root" >"$work/sink-root.out" 2>&1 &
pids+=($!)
"$sink_binary" --port 0 --dir "$work/sink-user" >"$work/sink-user.out" 2>&1 &
pids+=($!)
wait_for_text "$work/sink-root.out" "listening on" && wait_for_text "$work/sink-user.out" "listening on" ||
    { echo "the sinks did not start"; exit 1; }
sink_root=$(awk '/listening on/ { print $3; exit }' "$work/sink-root.out")
sink_user=$(awk '/listening on/ { print $3; exit }' "$work/sink-user.out")

"$agent" --port "$base" --log "$work/root.log" >"$work/root.out" 2>&1 &
pids+=($!)
wait_for_text "$work/root.out" "running in the foreground" || { cat "$work/root.out"; exit 1; }
# setpriv and env replace themselves with the agent, so $! is the agent's own PID (a shell
# function in the background would give the PID of a subshell instead).
setpriv --reuid="$uid" --regid="$gid" --clear-groups env HOME="$work/home" "$agent" --port "$base" \
    --log "$work/home/user.log" >"$work/user.out" 2>&1 &
pids+=($!)
wait_for_text "$work/user.out" "running in the foreground" || { cat "$work/user.out"; exit 1; }

# ---- the second user's agent moved on, and says so ----
if grep -qF "listening on http://127.0.0.1:$next" "$work/user.out" &&
    grep -qF "port $base belongs to another user's session — this session's agent listens on $next" \
        "$work/user.out" "$work/home/user.log"; then
    pass next_port
else
    fail next_port "$(cat "$work/user.out")"
fi

# status, body of one GET /health with an allowed origin, as the given runner
health() {
    local runner=$1 port=$2 out=$3
    # The files are written by this shell, so the other user needs no writable folder.
    $runner curl -s --max-time 5 -i -H "Origin: $origin" "http://127.0.0.1:$port/health" \
        >"$out.raw"
    tr -d '\r' <"$out.raw" | sed '/^$/q' >"$out.headers"
    tr -d '\r' <"$out.raw" | sed '1,/^$/d' >"$out.body"
    awk 'NR == 1 { print $2 }' "$out.raw"
}
check_health() {
    local name=$1 runner=$2 port=$3 expected_status=$4 expected_body=$5
    local status
    status=$(health "$runner" "$port" "$work/$name")
    local body
    body=$(cat "$work/$name.body" 2>/dev/null)
    if [[ $status != "$expected_status" ]]; then
        fail "$name" "status $status: $body"
    elif [[ $body != $expected_body ]]; then
        fail "$name" "body $body"
    elif ! grep -qiF "Access-Control-Allow-Origin: $origin" "$work/$name.headers"; then
        fail "$name" "no CORS header: $(cat "$work/$name.headers")"
    else
        pass "$name"
    fi
}
refused='{"ok":false,"error":"This print agent belongs to another user'"'"'s session.","otherSession":true}'
check_health root_own_agent "" "$base" 200 "*\"port\":$base,\"session\":\"root\",*"
check_health user_own_agent as_user "$next" 200 "*\"port\":$next,\"session\":\"$user\",*"
# A refusal names the port where the caller's own agent listens.
check_health user_at_root_agent as_user "$base" 403 "${refused%\}},\"agentPort\":$next}"
check_health root_at_user_agent "" "$next" 403 "${refused%\}},\"agentPort\":$base}"

# ---- print jobs reach only the own agent's printer ----
print_job() {
    local runner=$1 port=$2 sink_port=$3 text=$4
    local data
    data=$(printf '%s' "$text" | base64 -w0)
    $runner curl -s --max-time 10 -o /dev/null -w '%{http_code}' -H "Origin: $origin" \
        -H 'Content-Type: application/json' \
        --data "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$sink_port},\"dataBase64\":\"$data\"}" \
        "http://127.0.0.1:$port/print"
}
statuses="$(print_job "" "$base" "$sink_root" "root receipt") $(print_job as_user "$next" "$sink_user" "user receipt")"
# The other user's agent must not print, whichever printer the job names.
statuses+=" $(print_job as_user "$base" "$sink_user" "foreign 1") $(print_job as_user "$base" "$sink_root" "foreign 2")"
statuses+=" $(print_job "" "$next" "$sink_root" "foreign 3")"
sleep 0.5
root_jobs=$(cat "$work"/sink-root/job-*.bin 2>/dev/null)
user_jobs=$(cat "$work"/sink-user/job-*.bin 2>/dev/null)
if [[ $statuses != "200 200 403 403 403" ]]; then
    fail print_own_sink_only "statuses $statuses"
elif [[ $root_jobs != "root receipt" || $user_jobs != "user receipt" ]]; then
    fail print_own_sink_only "root sink: '$root_jobs', user sink: '$user_jobs'"
else
    pass print_own_sink_only
fi

# ---- refusals are logged, at most once a minute ----
count=$(grep -c "refused a connection from another user's session" "$work/root.log")
if [[ $count == 1 ]]; then
    pass refusal_logged_once
else
    fail refusal_logged_once "$count lines in $(cat "$work/root.log")"
fi

# ---- a request closed abortively at once is not served: nothing printed, its job id stays free ----
# Whether the agent looks before or after the reset arrives, the request must never print. Several
# tries, since the reset usually, but not always, comes first.
tries=5
for i in $(seq "$tries"); do
    body="{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$sink_root},\"dataBase64\":\"$(printf 'foreign %s' "$i" | base64 -w0)\",\"jobId\":\"sale-$$-$i\"}"
    printf 'POST /print HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nOrigin: %s\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s' \
        "$base" "$origin" "${#body}" "$body" >"$work/abortive-$i.http"
    as_user "$abortive_client" "$base" <"$work/abortive-$i.http" || fail abortive_client_ran "try $i"
done
sleep 0.5
root_jobs=$(cat "$work"/sink-root/job-*.bin 2>/dev/null)
if [[ $root_jobs == "root receipt" ]]; then
    pass abortive_close_prints_nothing
else
    fail abortive_close_prints_nothing "root sink: '$root_jobs'"
fi
if grep -qF "could not tell whose session a connection came from (served)" "$work/root.log"; then
    fail abortive_close_not_served "$(cat "$work/root.log")"
else
    pass abortive_close_not_served
fi
# The owner's own sales with the same job ids print as new ones.
answers=""
for i in $(seq "$tries"); do
    answers+=$(curl -s --max-time 10 -H "Origin: $origin" -H 'Content-Type: application/json' \
        --data "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":$sink_root},\"dataBase64\":\"$(printf 'sale %s' "$i" | base64 -w0)\",\"jobId\":\"sale-$$-$i\"}" \
        -w ' %{http_code}' "http://127.0.0.1:$base/print")$'\n'
done
sleep 0.5
root_jobs=$(cat "$work"/sink-root/job-*.bin 2>/dev/null)
expected_jobs="root receipt$(for i in $(seq "$tries"); do printf 'sale %s' "$i"; done)"
if [[ $(grep -c ' 200$' <<<"$answers") != "$tries" ]] || grep -qF '"duplicate"' <<<"$answers"; then
    fail job_ids_stay_free "$answers"
elif [[ $root_jobs != "$expected_jobs" ]]; then
    fail job_ids_stay_free "root sink: '$root_jobs'"
else
    pass job_ids_stay_free
fi

# ---- --status of each user finds that user's agent across the range ----
as_user env HOME="$work/home" "$agent" --port "$base" --status >"$work/user-status.out" 2>&1
if grep -qF "Agent on http://127.0.0.1:$next" "$work/user-status.out" &&
    grep -qF "\"session\":\"$user\"" "$work/user-status.out" &&
    grep -qF "other users' agents on port $base" "$work/user-status.out"; then
    pass user_status
else
    fail user_status "$(cat "$work/user-status.out")"
fi
"$agent" --port "$base" --status >"$work/root-status.out" 2>&1
if grep -qF "Agent on http://127.0.0.1:$base" "$work/root-status.out" &&
    grep -qF '"session":"root"' "$work/root-status.out"; then
    pass root_status
else
    fail root_status "$(cat "$work/root-status.out")"
fi

# ---- a second start in the same session takes no third port ----
as_user env HOME="$work/home" timeout 20 "$agent" --port "$base" >"$work/user-again.out" 2>&1
status=$?
if ((status == 1)) &&
    grep -qF "Port $next is already in use — the agent may already be running." "$work/user-again.out"; then
    pass second_start_same_session
else
    fail second_start_same_session "exit $status: $(cat "$work/user-again.out")"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
