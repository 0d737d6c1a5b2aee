#!/usr/bin/env bash
# The loop while working: builds the native preset and runs its suites (ctest --preset native), with
# no package installation, no sanitizers, no Windows build and no Wine. scripts/test-all.sh stays
# the whole check.
#
# Usage: scripts/test-quick.sh [CTEST-ARGUMENT...]
#   scripts/test-quick.sh                         every native suite (browser suites included)
#   scripts/test-quick.sh -R PrintEndpoint        only the tests whose names match
#   scripts/test-quick.sh -E '^(browser|till_page|js_client)'   without the browser suites
# Needs the packages of scripts/install-packages.sh (node, chromium and firefox-esr for the browser
# suites, which CTest leaves out when they are missing). Starts a CUPS scheduler with the test
# queues when they are not there yet, and removes only what it started. A compiler cache named in
# CMAKE_CXX_COMPILER_LAUNCHER (ccache) makes rebuilds quick.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${TAVREL_BUILD_JOBS:-2}
export TAVREL_TEST_PRINTER=${TAVREL_TEST_PRINTER:-Receipt_B}
export TAVREL_TEST_PRINTER_2=${TAVREL_TEST_PRINTER_2:-kitchen_a}

cmake --preset native > /dev/null && cmake --build build/native -j"$jobs" || exit 1

started_cups=""
if ! lpstat -p "$TAVREL_TEST_PRINTER" "$TAVREL_TEST_PRINTER_2" < /dev/null > /dev/null 2>&1; then
    bash scripts/cups-test-server.sh start "$TAVREL_TEST_PRINTER" "$TAVREL_TEST_PRINTER_2" || exit 1
    started_cups=1
fi
trap '[ -z "$started_cups" ] || bash scripts/cups-test-server.sh stop > /dev/null 2>&1' EXIT

ctest --preset native -j"$jobs" "$@"
