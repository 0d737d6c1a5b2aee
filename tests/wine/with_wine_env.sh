#!/usr/bin/env bash
# Runs one command in the environment the Wine tests expect, for use outside CTest:
#   - WINEPREFIX (default build/wine-prefix), created and initialised when missing;
#   - one persistent wineserver for the whole command, so each Wine start stays cheap;
#   - unless TAVREL_TEST_PRINTER names an existing CUPS queue already: a private CUPS server
#     (its own folders and socket, leaving the machine's CUPS set-up alone) with one raw queue,
#     exported as CUPS_SERVER and TAVREL_TEST_PRINTER.
# Everything started here is stopped again when the command ends.
#
# Usage: tests/wine/with_wine_env.sh COMMAND [ARGUMENT...]
#   e.g. tests/wine/with_wine_env.sh tests/wine/smoke_test.sh build/windows/tavrel-print-agent.exe
set -uo pipefail

if [[ $# -eq 0 ]]; then
    echo "usage: $0 COMMAND [ARGUMENT...]" >&2
    exit 2
fi

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$repo/build/wine-prefix}

source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
begin_wine_test  # headless: Wine must not try to open windows on a desktop
server_pid=""
cupsd_pid=""
command_pid=""

cleanup() {
    if [[ -n $command_pid ]]; then
        stop_process "$command_pid" 100
    fi
    if [[ -n $server_pid ]]; then
        wineserver -k 2>/dev/null
        wait_for_exit "$server_pid" 100 || kill -KILL "$server_pid" 2>/dev/null
        timeout 30 wineserver -w 2>/dev/null
    fi
    if [[ -n $cupsd_pid ]]; then
        stop_process "$cupsd_pid" 100
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "creating the Wine prefix $WINEPREFIX" >&2
    mkdir -p "$WINEPREFIX"
    if ! timeout 300 wineboot -i >"$work/wineboot.log" 2>&1; then
        echo "wineboot -i failed:" >&2
        cat "$work/wineboot.log" >&2
        exit 1
    fi
    timeout 120 wineserver -w
fi

wineserver -f -p >/dev/null 2>&1 &
server_pid=$!
# Clients find the server through a socket in a folder named after the prefix's device and
# inode, below /tmp/.wine-UID or (Debian's builds) a folder whose name the prefix records.
server_socket() {
    local server
    server=$(printf 'server-%x-%x' "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")")
    if [[ -f $WINEPREFIX/wineserver ]]; then
        echo "/tmp/$(cat "$WINEPREFIX/wineserver")/$server/socket"
    else
        echo "/tmp/.wine-$(id -u)/$server/socket"
    fi
}
for ((i = 0; i < 100; i++)); do
    [[ -S $(server_socket) ]] && break
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
done
if [[ ! -S $(server_socket) ]]; then
    echo "the persistent wineserver did not start" >&2
    exit 1
fi
# The first program of a server session starts Wine's background services, which inherit its
# standard handles and live as long as the server: start them here with nothing attached, or
# they would hold the caller's pipes open (and a reader such as CTest would wait for them).
timeout 120 wine cmd.exe /c exit 0 </dev/null >/dev/null 2>&1

if [[ -z ${TAVREL_TEST_PRINTER:-} ]]; then
    cups=$work/cups
    mkdir -p "$cups/conf" "$cups/spool/tmp" "$cups/cache" "$cups/state" "$cups/log"
    cat >"$cups/conf/cups-files.conf" <<EOF
ServerRoot $cups/conf
RequestRoot $cups/spool
TempDir $cups/spool/tmp
CacheDir $cups/cache
StateDir $cups/state
AccessLog $cups/log/access_log
ErrorLog $cups/log/error_log
PageLog $cups/log/page_log
SystemGroup root
EOF
    cat >"$cups/conf/cupsd.conf" <<EOF
Listen $cups/cups.sock
Browsing Off
WebInterface No
LogLevel warn
<Location />
  Order allow,deny
  Allow localhost
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    chmod -R a+rX "$work"
    /usr/sbin/cupsd -f -c "$cups/conf/cupsd.conf" -s "$cups/conf/cups-files.conf" &
    cupsd_pid=$!
    export CUPS_SERVER=$cups/cups.sock
    export TAVREL_TEST_PRINTER=Tavrel_Wine_Receipt
    for ((i = 0; i < 100; i++)); do
        [[ -S $CUPS_SERVER ]] && break
        sleep 0.1
    done
    # The device is never contacted: the Wine tests only list printers. Port 9 is discard.
    if ! timeout 30 lpadmin -p "$TAVREL_TEST_PRINTER" -E -v socket://127.0.0.1:9; then
        echo "could not create the CUPS queue $TAVREL_TEST_PRINTER" >&2
        exit 1
    fi
fi

# In the background, so that a TERM or INT reaches the trap at once instead of after the command.
"$@" <&0 &
command_pid=$!
wait "$command_pid"
status=$?
command_pid=""
exit "$status"
