#!/usr/bin/env bash
# Smoke test of the real tavrel-print-agent.exe: static checks of the file itself, then the
# program under Wine (console texts, printer listing through the spooler and CUPS, the HTTP
# endpoints over 127.0.0.1, a port clash, Unicode in arguments and paths, log rotation).
#
# Usage: tests/wine/smoke_test.sh PATH-TO-EXE [PATH-TO-NATIVE-AGENT]
# With the native agent, and run as root, the port range is also checked against another user's
# agent (the native agent run as the system user tavrel-test).
# Expects WINEPREFIX (an initialised prefix), a running persistent wineserver, and a CUPS queue
# named in TAVREL_TEST_PRINTER that existed before this script started (Wine reads the CUPS
# list once per process start). tests/wine/with_wine_env.sh provides all three.
set -uo pipefail

exe=${1:-}
native_agent=${2:-}
if [[ -z $exe || ! -f $exe ]]; then
    echo "usage: $0 PATH-TO-EXE" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
require_wine_prefix
if [[ -z ${TAVREL_TEST_PRINTER:-} ]]; then
    echo "TAVREL_TEST_PRINTER must be set (see tests/wine/with_wine_env.sh)" >&2
    exit 2
fi
version=$(expected_version) || exit 2
version_quad="${version//./, }, 0"

OBJDUMP=${OBJDUMP:-x86_64-w64-mingw32-objdump}
WINDRES=${WINDRES:-x86_64-w64-mingw32-windres}

begin_wine_test

stop_agent() {
    local pid=$1
    stop_process "$pid" 100
    wait "$pid" 2>/dev/null
}

cleanup() {
    stop_pids 100
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs the exe to its end with a time limit; output in $work/$name.out and .err, status in $?.
run_exe() {
    local name=$1
    shift
    timeout 60 wine "$exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err"
}

# Starts the agent in the background; its PID lands in $agent_pid and in the clean-up list.
start_agent() {
    local name=$1
    shift
    wine "$exe" "$@" </dev/null >"$work/$name.out" 2>"$work/$name.err" &
    agent_pid=$!
    pids+=("$agent_pid")
}

# True once something answers HTTP on the port (any status), false if process $2 ends first
# or nothing answers within 30 seconds.
wait_for_http() {
    local port=$1 pid=$2
    for ((i = 0; i < 300; i++)); do
        kill -0 "$pid" 2>/dev/null || return 1
        local code
        code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "http://127.0.0.1:$port/health")
        [[ $code != 000 ]] && return 0
        sleep 0.1
    done
    return 1
}


# GET with curl: body in $work/$name.body, headers in $work/$name.headers, status echoed.
http_get() {
    local name=$1 url=$2
    shift 2
    curl -s --max-time 10 -D "$work/$name.headers" -o "$work/$name.body" -w '%{http_code}' \
        "$@" "$url"
}

has_cr() { grep -q $'\r' "$1"; }

# ---------------------------------------------------------------------------------------------
# The file itself

imports=$("$OBJDUMP" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
# bcrypt.dll is Windows' own cryptography (CNG, in the system folder since Windows Vista).
foreign=$(grep -viE '^(kernel32|user32|advapi32|shell32|ole32|oleaut32|ws2_32|msvcrt|winspool|iphlpapi|wtsapi32|secur32|bcrypt)\.(dll|drv)$' \
    <<<"$imports")
if [[ -z $imports ]]; then
    fail imports_system_dlls_only "objdump shows no imported DLL"
elif [[ -n $foreign ]]; then
    fail imports_system_dlls_only "imports beyond the system's: $(tr '\n' ' ' <<<"$foreign")"
else
    pass imports_system_dlls_only
fi

headers=$("$OBJDUMP" -p "$exe")
if grep -qE '^Subsystem[[:space:]]+0*3[[:space:]]' <<<"$headers"; then
    pass console_subsystem
else
    fail console_subsystem "the PE header does not name the Windows console subsystem"
fi

if ! "$WINDRES" -i "$exe" -O rc -o "$work/resources.rc" 2>"$work/windres.err"; then
    fail version_resource "windres cannot read the resources: $(cat "$work/windres.err")"
    fail manifest_embedded "windres cannot read the resources"
else
    # windres writes the version block with one item per line; compare the items that matter.
    expected_version_items=(
        "FILEVERSION $version_quad"
        "PRODUCTVERSION $version_quad"
        'FILEOS 0x40004'
        'FILETYPE 0x1'
        'BLOCK "040904B0"'
        'VALUE "CompanyName", "Tavrel"'
        'VALUE "FileDescription", "Tavrel POS print agent - silent receipt printing from any browser"'
        "VALUE \"FileVersion\", \"$version\""
        'VALUE "InternalName", "tavrel-print-agent"'
        'VALUE "LegalCopyright", "Copyright (C) 2026 Tavrel. All rights reserved."'
        'VALUE "OriginalFilename", "tavrel-print-agent.exe"'
        'VALUE "ProductName", "Tavrel POS"'
        "VALUE \"ProductVersion\", \"$version\""
        'VALUE "Translation", 0x409, 1200'
    )
    sed -n '/VERSIONINFO/,/^END/p' "$work/resources.rc" | sed 's/^[[:space:]]*//' >"$work/version.items"
    missing=()
    for item in "${expected_version_items[@]}"; do
        grep -qxF "$item" "$work/version.items" || missing+=("$item")
    done
    string_count=$(grep -c '^VALUE "[A-Za-z]*", "' "$work/version.items")
    if [[ ! -s $work/version.items ]]; then
        fail version_resource "no VERSIONINFO resource"
    elif ((${#missing[@]} > 0)); then
        fail version_resource "missing or different: ${missing[*]}"
    elif ((string_count != 8)); then
        fail version_resource "$string_count string entries instead of 8"
    else
        pass version_resource
    fi

    # The manifest is resource type 24, id 1; windres shows its text as quoted lines.
    sed -n '/^1 24 /,/^END/p' "$work/resources.rc" | sed -n 's/^[[:space:]]*"\(.*\)\\n"$/\1/p' |
        sed 's/""/"/g' >"$work/manifest.xml"
    expected_manifest_parts=(
        "<assemblyIdentity type=\"win32\" name=\"Tavrel.PrintAgent\" version=\"$version.0\" processorArchitecture=\"*\"/>"
        '<description>Tavrel POS print agent - silent receipt printing from any browser</description>'
        '<requestedExecutionLevel level="asInvoker" uiAccess="false"/>'
        '<supportedOS Id="{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"/>'
        '<supportedOS Id="{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}"/>'
        '<supportedOS Id="{1f676c76-80e1-4239-95bb-83d0f6d0da78}"/>'
        '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>'
        '>true</dpiAware>'
        '<dpiAwareness '
        '>true</longPathAware>'
        '<consoleAllocationPolicy xmlns="http://schemas.microsoft.com/SMI/2024/WindowsSettings">detached</consoleAllocationPolicy>'
    )
    missing=()
    for part in "${expected_manifest_parts[@]}"; do
        grep -qF "$part" "$work/manifest.xml" || missing+=("$part")
    done
    if [[ ! -s $work/manifest.xml ]]; then
        fail manifest_embedded "no RT_MANIFEST resource with id 1"
    elif ((${#missing[@]} > 0)); then
        fail manifest_embedded "missing: ${missing[*]}"
    else
        pass manifest_embedded
    fi

    # The windowless starter the agent writes out for the start at logon: resource 10, RCDATA,
    # which windres lists as little-endian words. A program for the GUI subsystem (so that nothing
    # gives it a console window), of the system's DLLs only, with its own manifest and version.
    python3 - "$work/resources.rc" "$work/starter.exe" <<'PYTHON'
import re, sys
text = open(sys.argv[1]).read()
block = re.search(r"^10 RCDATA\s*\nBEGIN\n(.*?)^END", text, re.M | re.S)
data = bytearray()
for word in re.findall(r"0x([0-9a-f]+)(L?)", block.group(1) if block else ""):
    data += int(word[0], 16).to_bytes(4 if word[1] else 2, "little")
open(sys.argv[2], "wb").write(data)
PYTHON
    starter_headers=$("$OBJDUMP" -p "$work/starter.exe" 2>&1)
    starter_foreign=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$starter_headers" |
        grep -viE '^(kernel32|msvcrt)\.dll$')
    if [[ $(head -c 2 "$work/starter.exe") != MZ ]]; then
        fail starter_embedded "no program file in resource 10"
    elif ! grep -qE '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$starter_headers"; then
        fail starter_embedded "the starter is not for the Windows GUI subsystem: $(grep Subsystem <<<"$starter_headers")"
    elif [[ -n $starter_foreign ]]; then
        fail starter_embedded "the starter imports beyond the system's: $starter_foreign"
    elif ! "$WINDRES" -i "$work/starter.exe" -O rc -o "$work/starter.rc" 2>"$work/windres.err"; then
        fail starter_embedded "windres cannot read the starter's resources: $(cat "$work/windres.err")"
    elif ! grep -qF 'requestedExecutionLevel level=""asInvoker""' "$work/starter.rc" ||
        ! grep -qF "VALUE \"FileVersion\", \"$version\"" "$work/starter.rc" ||
        ! grep -qF 'VALUE "FileDescription", "Tavrel POS print agent - starts the agent without a window"' \
            "$work/starter.rc"; then
        fail starter_embedded "the starter's manifest or version: $(cat "$work/starter.rc")"
    else
        pass starter_embedded
    fi
fi

# ---------------------------------------------------------------------------------------------
# Console modes

run_exe version --version
status=$?
printf '%s\n' "tavrel-print-agent $version" \
    "Tavrel POS print agent - silent receipt printing from any browser" \
    "Copyright (C) 2026 Tavrel. All rights reserved." \
    "Listens on 127.0.0.1 only. Never requests administrator rights." >"$work/version.expected"
if ((status != 0)); then
    fail version_text "exit status $status"
elif ! cmp -s "$work/version.out" "$work/version.expected"; then
    fail version_text "output differs: $(od -c "$work/version.out" | head -5)"
else
    pass version_text
fi

run_exe help --help
status=$?
first_line=$(head -n 1 "$work/help.out")
if ((status != 0)); then
    fail help_text "exit status $status"
elif [[ $first_line != "tavrel-print-agent — silent receipt printing for any browser" ]]; then
    fail help_text "first line is: $first_line"
elif has_cr "$work/help.out"; then
    fail help_text "the output holds carriage returns (text mode translation)"
else
    pass help_text
fi

run_exe list --list-printers
status=$?
count_line=$(head -n 1 "$work/list.out")
tail -n +2 "$work/list.out" >"$work/list.lines"
sed -n 's/^  - //p' "$work/list.lines" >"$work/list.names"
line_count=$(wc -l <"$work/list.lines")
if ((status != 0)); then
    fail list_printers "exit status $status: $(cat "$work/list.out" "$work/list.err")"
elif [[ $count_line != "Printers installed on this machine ($line_count):" ]]; then
    fail list_printers "first line '$count_line' for $line_count printer lines"
elif [[ $(wc -l <"$work/list.names") -ne $line_count ]]; then
    fail list_printers "a printer line does not start with '  - ': $(cat "$work/list.lines")"
elif ! LC_ALL=C sort -u -c "$work/list.names" 2>/dev/null; then
    fail list_printers "names not sorted by bytes or not unique: $(tr '\n' '|' <"$work/list.names")"
elif ! grep -qxF "$TAVREL_TEST_PRINTER" "$work/list.names"; then
    fail list_printers "$TAVREL_TEST_PRINTER is not listed: $(tr '\n' '|' <"$work/list.names")"
elif has_cr "$work/list.out"; then
    fail list_printers "the output holds carriage returns"
else
    pass list_printers
fi

# ---------------------------------------------------------------------------------------------
# The agent

port=$(free_port) || {
    echo "no free port found" >&2
    exit 1
}
start_agent agent --port "$port"
main_agent=$agent_pid
if ! wait_for_http "$port" "$main_agent"; then
    fail agent_starts "no HTTP answer on port $port: $(cat "$work/agent.out" "$work/agent.err")"
else
    pass agent_starts

    first_line=$(head -n 1 "$work/agent.out")
    stamp='\[[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\]'
    printers_line=$(grep -m 1 -E "^$stamp installed printers: " "$work/agent.out")
    banner_names=$(sed -E "s/^$stamp installed printers: //" <<<"$printers_line" | sed 's/ | /\n/g')
    if ! [[ $first_line =~ ^$stamp\ tavrel-print-agent\ v${version//./\\.}\ listening\ on\ http://127\.0\.0\.1:$port$ ]]; then
        fail agent_banner "first line is: $first_line"
    elif [[ -z $printers_line ]]; then
        fail agent_banner "no 'installed printers:' line in: $(cat "$work/agent.out")"
    elif ! grep -qxF "$TAVREL_TEST_PRINTER" <<<"$banner_names"; then
        fail agent_banner "$TAVREL_TEST_PRINTER missing from: $printers_line"
    elif has_cr "$work/agent.out"; then
        fail agent_banner "the console output holds carriage returns"
    else
        pass agent_banner
    fi

    code=$(http_get health "http://127.0.0.1:$port/health")
    body=$(cat "$work/health.body")
    expected='^\{"ok":true,"name":"tavrel-print-agent","version":"'"${version//./\\.}"'","platform":"windows","spoolerReady":true,"tokenRequired":false,"port":'"$port"',"session":[0-9]+,"autostart":(true|false|null)\}$'
    if [[ $code != 200 ]]; then
        fail health "status $code"
    elif ! [[ $body =~ $expected ]]; then
        fail health "body is: $body"
    else
        pass health
    fi

    code=$(http_get printers "http://127.0.0.1:$port/printers")
    body=$(cat "$work/printers.body")
    # Wine reads the CUPS list once per process, so this process's banner and its /printers
    # answer must name the same printers.
    json_names=$(jq -r '.printers[]' "$work/printers.body" 2>/dev/null)
    if [[ $code != 200 ]]; then
        fail printers_endpoint "status $code: $body"
    elif [[ $body != '{"ok":true,"printers":['*']}' ]] || ! jq -e '.ok == true' \
        "$work/printers.body" >/dev/null 2>&1; then
        fail printers_endpoint "body is: $body"
    elif ! grep -qxF "$TAVREL_TEST_PRINTER" <<<"$json_names"; then
        fail printers_endpoint "$TAVREL_TEST_PRINTER missing from: $body"
    elif [[ $json_names != "$banner_names" ]]; then
        fail printers_endpoint "names differ from the banner's: $body vs $printers_line"
    else
        pass printers_endpoint
    fi

    code=$(http_get status_page "http://127.0.0.1:$port/")
    content_type=$(grep -i '^content-type:' "$work/status_page.headers" | tr -d '\r')
    if [[ $code != 200 ]]; then
        fail status_page "status $code"
    elif [[ ${content_type,,} != *text/html* ]]; then
        fail status_page "content type: $content_type"
    elif ! grep -qF "Tavrel Print Agent" "$work/status_page.body"; then
        fail status_page "the page does not name the agent"
    else
        pass status_page
    fi

    # A second agent on the same port must give up with the documented message.
    run_exe second --port "$port"
    status=$?
    message="Port $port is already in use — the agent may already be running. Use --port <n> to pick another."
    if ((status != 1)); then
        fail port_in_use "exit status $status: $(cat "$work/second.out" "$work/second.err")"
    elif ! grep -qF "$message" "$work/second.out" "$work/second.err"; then
        fail port_in_use "message missing from: $(cat "$work/second.out" "$work/second.err")"
    elif grep -qF "listening on" "$work/second.out" "$work/second.err"; then
        fail port_in_use "a banner for a port it did not get: $(cat "$work/second.out")"
    else
        pass port_in_use
    fi

    # The port from the environment, and a log path with characters outside every ANSI code
    # page whose folders do not exist yet: the path must reach the file system unchanged. An
    # agent that gets its port writes the banner (one on a taken port writes only why it stops),
    # so it runs on a free port and is ended once it answers.
    log_folder="$work/log folder/ünï €😀"
    log_file="$log_folder/agent.log"
    windows_log_file="Z:${log_file//\//\\}"
    env_port=$(free_port)
    TAVREL_PRINT_AGENT_PORT=$env_port start_agent env_port --log "$windows_log_file"
    answered=0
    wait_for_http "$env_port" "$agent_pid" && answered=1
    stop_process "$agent_pid" 100
    first_line=$(head -n 1 "$work/env_port.out")
    if ((answered == 0)); then
        fail environment_port "no answer on $env_port: $(cat "$work/env_port.out" "$work/env_port.err")"
    elif [[ $first_line != *" listening on http://127.0.0.1:$env_port" ]]; then
        fail environment_port "first line is: $first_line"
    else
        pass environment_port
    fi
    if [[ ! -f $log_file ]]; then
        fail unicode_log_path "no file at $log_file: $(ls -R "$work/log folder" 2>&1)"
    elif ! cmp -s "$log_file" "$work/env_port.out"; then
        fail unicode_log_path "the log file differs from the console output"
    elif ! grep -qF "log file: $windows_log_file" "$log_file"; then
        fail unicode_log_path "the banner does not show the path: $(cat "$log_file")"
    else
        pass unicode_log_path
    fi

    # With a threshold of one byte, every line moves the previous one to agent.log.1
    # (replacing the older companion), so the last two lines end up one in each file.
    rotation_port=$(free_port)
    start_agent rotation --port "$rotation_port" --log "$windows_log_file" --log-max-bytes 1
    wait_for_http "$rotation_port" "$agent_pid"
    # The banner's last lines go to the console and the file by two writers; with a rotation for
    # every line the file's writer may still be behind when the agent answers (under load, beside
    # the sanitizer builds, by seconds). The stop waits for it to catch up, so that the lines the
    # stop itself adds are the only ones still in flight.
    for _ in $(seq 300); do
        cmp -s "$log_file" <(tail -n 1 "$work/rotation.out") && break
        sleep 0.1
    done
    stop_process "$agent_pid" 300
    rotated_file="$log_folder/agent.log.1"
    if [[ ! -f $rotated_file ]]; then
        fail log_rotation "no rotated file next to the log"
    elif (($(wc -l <"$work/rotation.out") < 3)); then
        fail log_rotation "too few lines to rotate: $(cat "$work/rotation.out")"
    elif ! cmp -s "$log_file" <(tail -n 1 "$work/rotation.out"); then
        fail log_rotation "the log holds: $(cat "$log_file")"
    elif ! cmp -s "$rotated_file" <(tail -n 2 "$work/rotation.out" | head -n 1); then
        fail log_rotation "the rotated file holds: $(cat "$rotated_file")"
    else
        pass log_rotation
    fi
fi

# A token outside the ANSI code page reaches the agent intact through the wide command line.
token_port=$(free_port) || {
    echo "no free port found" >&2
    exit 1
}
token='kassé-€-😀'
start_agent token_agent --port "$token_port" --token "$token"
token_agent=$agent_pid
if ! wait_for_http "$token_port" "$token_agent"; then
    fail unicode_token "no HTTP answer: $(cat "$work/token_agent.out" "$work/token_agent.err")"
else
    without=$(http_get token_without "http://127.0.0.1:$token_port/health")
    wrong=$(http_get token_wrong "http://127.0.0.1:$token_port/health" \
        -H "x-tavrel-print-token: kass?-?-?")
    with=$(http_get token_with "http://127.0.0.1:$token_port/health" \
        -H "x-tavrel-print-token: $token")
    if [[ $without != 401 || $wrong != 401 ]]; then
        fail unicode_token "without or with a mangled token: $without, $wrong instead of 401"
    elif [[ $with != 200 ]]; then
        fail unicode_token "with the token: status $with: $(cat "$work/token_with.body")"
    elif ! grep -qF '"tokenRequired":true' "$work/token_with.body"; then
        fail unicode_token "health does not report the token: $(cat "$work/token_with.body")"
    else
        pass unicode_token
    fi
fi

# ---------------------------------------------------------------------------------------------
# Sessions: under Wine there is one session, and the agent must never refuse its own user, whether
# the client is a Linux program (curl, whose socket no Windows process owns) or a Wine program.
session_port=$(free_port) || {
    echo "no free port found" >&2
    exit 1
}
start_agent session_agent --port "$session_port"
session_agent=$agent_pid
if ! wait_for_http "$session_port" "$session_agent"; then
    fail own_session_served "no HTTP answer: $(cat "$work/session_agent.out" "$work/session_agent.err")"
else
    codes=""
    for i in $(seq 20); do
        codes+="$(http_get session_$i "http://127.0.0.1:$session_port/health" \
            -H 'Origin: http://localhost:3000') "
    done
    run_exe session_status --port "$session_port" --status
    if [[ $codes != "$(printf '200 %.0s' $(seq 20))" ]]; then
        fail own_session_served "statuses: $codes"
    elif ! grep -qF "Agent on http://127.0.0.1:$session_port" "$work/session_status.out" ||
        ! grep -qE '^  answering — \{"ok":true,.*"port":'"$session_port"',"session":[0-9]+,' \
            "$work/session_status.out"; then
        fail own_session_served "--status (a Wine client): $(cat "$work/session_status.out")"
    elif grep -qF "another user's session" "$work/session_agent.out"; then
        fail own_session_served "the agent refused a connection: $(cat "$work/session_agent.out")"
    else
        pass own_session_served
    fi
fi

# Another user's agent on the configured port: the .exe takes the next port and says so.
if [[ -z $native_agent || ! -x $native_agent ]] || [[ $(id -u) != 0 ]] ||
    ! command -v setpriv >/dev/null; then
    echo "SKIP next_port_under_wine: needs root, setpriv and the native agent"
else
    source "$(dirname "${BASH_SOURCE[0]}")/../support/second_user.sh"
    ensure_system_user tavrel-test || {
        echo "cannot create tavrel-test" >&2
        exit 1
    }
    other_port=$(free_port) || {
        echo "no free port found" >&2
        exit 1
    }
    setpriv --reuid="$(id -u tavrel-test)" --regid="$(id -g tavrel-test)" --clear-groups \
        env HOME=/ "$native_agent" --port "$other_port" >"$work/other_user.out" 2>&1 &
    pids+=("$!")
    for _ in $(seq 100); do
        grep -qF "running in the foreground" "$work/other_user.out" 2>/dev/null && break
        sleep 0.1
    done
    moved_port=$((other_port + 1))
    if ! grep -qF "running in the foreground" "$work/other_user.out" 2>/dev/null; then
        fail next_port_under_wine "the other user's agent did not start: $(cat "$work/other_user.out")"
    fi
    start_agent moved_agent --port "$other_port"
    moved_agent=$agent_pid
    if ! wait_for_http "$moved_port" "$moved_agent"; then
        fail next_port_under_wine "no answer on $moved_port: $(cat "$work/moved_agent.out" "$work/moved_agent.err")"
    else
        code=$(http_get moved_health "http://127.0.0.1:$moved_port/health")
        if [[ $code != 200 ]] || ! grep -qF "\"port\":$moved_port,\"session\":" "$work/moved_health.body"; then
            fail next_port_under_wine "status $code: $(cat "$work/moved_health.body")"
        elif ! grep -qF "port $other_port belongs to another user's session — this session's agent listens on $moved_port" \
            "$work/moved_agent.out"; then
            fail next_port_under_wine "banner: $(cat "$work/moved_agent.out")"
        else
            pass next_port_under_wine
        fi
    fi
fi

# SIGTERM ends a Wine process and frees its port at once.
stop_agent "$main_agent"
remaining=()
for pid in "${pids[@]}"; do
    [[ $pid != "$main_agent" ]] && remaining+=("$pid")
done
pids=("${remaining[@]}")
if [[ -n $(ss -Htln "sport = :$port") ]]; then
    fail port_released "port $port is still listened on after the agent ended"
else
    pass port_released
fi

echo "$passed passed, $failed failed"
((failed == 0))
