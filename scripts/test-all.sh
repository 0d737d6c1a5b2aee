#!/usr/bin/env bash
# Installs everything, builds the native agent (plain, ASan+UBSan, TSan) and the Windows .exe, starts
# the services the tests need (CUPS with raw test queues, a Wine server) and runs every suite:
# native unit and agent tests, the headless-Chromium and headless-Firefox tests, the sanitizer
# runs, and the Windows build's tests under Wine. Stops what it started. Exit status 0 only when every suite passed.
#
# The Windows and native suites mostly wait (for Wine, the browsers, the printer stand-ins), so the
# sanitizer builds and the fuzz targets compile meanwhile, at a lower priority so that the suites
# get the processor whenever they want it.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${TAVREL_BUILD_JOBS:-2}

# Each step names the minutes and seconds since the start, so a slow run shows where it spent them.
step() { printf '\n=== %s [%d:%02d]\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }

step "installing packages"
bash scripts/install-packages.sh all || exit 1

export TAVREL_TEST_PRINTER=Receipt_B TAVREL_TEST_PRINTER_2=kitchen_a
export WINEPREFIX=$root/build/wine-prefix WINEDEBUG=-all
unset DISPLAY

cleanup() {
    if [ -n "${wine_started:-}" ]; then
        wineserver -k > /dev/null 2>&1
        timeout 20 wineserver -w > /dev/null 2>&1
    fi
    bash scripts/cups-test-server.sh stop > /dev/null 2>&1
    if [ -n "${made_runtime_folder:-}" ]; then
        rm -rf "$made_runtime_folder"
    fi
}
trap cleanup EXIT

failures=()
failure_digest=$(mktemp)
passed=0
failed=0
# record_suite NAME LOG STATUS: adds a finished suite's counts (ctest's closing line in LOG, "NN%
# tests passed, F tests failed out of T") and its exit status.
record_suite() {
    local name=$1 log=$2 status=$3 counts f t
    counts=$(grep -Eo '[0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -n "$counts" ]; then
        read -r f _ _ _ _ t <<< "$counts"
        passed=$((passed + t - f))
        failed=$((failed + f))
    fi
    if [ "$status" -ne 0 ]; then
        failures+=("$name")
        [ -n "$counts" ] || failed=$((failed + 1))
        # What each failure said, for the summary: the end of a long log is all that some
        # readers see. (GoogleTest's failure lines, TAP's "not ok" and "error:" lines, the
        # shell suites' FAIL lines.)
        {
            echo "--- $name"
            grep -E -A3 '(^|: )Failure$|^ *not ok |^ *error: |^FAIL |\*\*\*(Failed|Timeout)' "$log" |
                cut -c1-240 | head -n 60
        } >> "$failure_digest"
    fi
}
run_suite() {
    local name=$1 log
    shift
    step "$name"
    log=$(mktemp)
    "$@" 2>&1 | tee "$log"
    record_suite "$name" "$log" "${PIPESTATUS[0]}"
    rm -f "$log"
}

# build PRESET [TARGET...]: every target unless some are named.
build() {
    local preset=$1
    shift
    cmake --preset "$preset" > /dev/null &&
        cmake --build "build/$preset" -j"$jobs" ${1:+--target "$@"}
}

# ThreadSanitizer runs only the concurrent paths (below), so only their test programs are built.
tsan_tests='HttpService|SettingsWatch|Listener|ConnectionReset|EventLog|InstalledPrinters|AgentRun|RequestLimits|^HostilePage\.|PrintEndpoint|NetworkTransportDelivery|SpoolerTransportWithCups'

step "building"
# A Windows build this run makes from nothing, without a compiler cache, is an independent build
# of HEAD: the release test takes it as its second build instead of compiling the release again.
[ -d build/windows ] || fresh_windows_build=1
for preset in native windows; do
    build "$preset" || { echo "build of $preset failed"; exit 1; }
done
if [ -n "${fresh_windows_build:-}" ] && [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ]; then
    export TAVREL_RELEASE_SECOND_BUILD=$root/build/windows
fi

step "starting CUPS with test queues"
bash scripts/cups-test-server.sh start "$TAVREL_TEST_PRINTER" "$TAVREL_TEST_PRINTER_2" || exit 1

step "starting the Wine server"
# Wine keeps its server's socket in the login manager's runtime folder when that exists, else in
# /tmp. A container has none; one native test makes it for a while (as a desktop session would have
# it), and a Wine program started then would look for its server there. Made here, before Wine
# starts, it is there for the whole run, as on a desktop.
runtime_folder=/run/user/$(id -u)
if [ ! -d "$runtime_folder" ]; then
    mkdir -p -m 0755 /run/user 2> /dev/null
    mkdir -m 0700 "$runtime_folder" 2> /dev/null && made_runtime_folder=$runtime_folder
fi
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    timeout 300 wineboot -i > /dev/null 2>&1
    timeout 120 wineserver -w
fi
wineserver -p && wine_started=1
# The first Wine program starts Wine's background services; started here, they do not hold the
# output pipes of the first test.
timeout 120 wine cmd.exe /c exit 0 < /dev/null > /dev/null 2>&1

step "JSONTestSuite cases for the JSON conformance test"
bash tests/conformance/prepare.sh || failures+=("JSONTestSuite cases")

# Three at once: the Windows suites and the native suites mostly wait (for Wine, the browsers, the
# printer stand-ins), and the sanitizer builds take the processor they leave, at a lower priority;
# the sanitizer suite follows the native suites. Each suite's output follows once all are done.
windows_log=$(mktemp)
(ctest --preset windows > "$windows_log" 2>&1; echo $? > "$windows_log.status") &
windows_suites=$!
native_log=$(mktemp)
(ctest --preset native -j"$jobs" > "$native_log" 2>&1; echo $? > "$native_log.status") &
native_suites=$!
step "building the sanitizer builds and the fuzz targets (beside the Windows and native suites)"
(
    renice -n 10 -p "$BASHPID" > /dev/null
    build native-asan || { echo "build of native-asan failed"; exit 1; }
    build native-tsan tavrel_unit_tests tavrel_agent_tests tavrel_print_tests ||
        { echo "build of native-tsan failed"; exit 1; }
    bash tests/fuzz/run.sh --build-only || { echo "build of the fuzz targets failed"; exit 1; }
)
builds_status=$?
wait "$native_suites"
# The sanitizer suite takes the native suites' place while the Windows suites, which mostly wait
# for Wine, go on.
asan_log=$(mktemp)
if [ "$builds_status" -eq 0 ]; then
    ctest --preset native-asan -j"$jobs" -E '^(browser|till_page|js_client|js_client_browser)(_firefox)?$' \
        > "$asan_log" 2>&1
    echo $? > "$asan_log.status"
fi
wait "$windows_suites"
# show_suite NAME LOG: the output of a suite that ran in the background, and its counts.
show_suite() {
    step "$1"
    cat "$2"
    record_suite "$1" "$2" "$(cat "$2.status" 2>/dev/null || echo 1)"
    rm -f "$2" "$2.status"
}
show_suite "Windows build under Wine" "$windows_log"
show_suite "native tests" "$native_log"
[ "$builds_status" -eq 0 ] || exit 1
show_suite "AddressSanitizer + UndefinedBehaviorSanitizer" "$asan_log"
run_suite "ThreadSanitizer (concurrent paths)" ctest --preset native-tsan -j"$jobs" -R "$tsan_tests"
run_suite "fuzzing: JSON reader, Base64 decoder, request head parser, settings file (30 s each)" bash tests/fuzz/run.sh 30

step "summary"
if [ -s "$failure_digest" ]; then
    echo "what the failures said:"
    cat "$failure_digest"
fi
rm -f "$failure_digest"
echo "suites that failed: ${failures[*]:-none}"
echo "$passed passed, $failed failed"
[ ${#failures[@]} -eq 0 ]
