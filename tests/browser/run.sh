#!/usr/bin/env bash
# Runs a headless-browser test of the agent: installs puppeteer-core (and, for the example till
# page, the receipt encoder of examples/till) from their lock files when missing or outdated, then
# hands over to the test script.
#
# Usage: tests/browser/run.sh [--browser chromium|firefox] PATH-TO-tavrel-print-agent [TEST]
#        (or set TAVREL_AGENT_BINARY; the browser may also come from TAVREL_BROWSER, default chromium)
#   TEST  browser_test.mjs (default) or till_page_test.mjs; both serve a page on port 3000
set -euo pipefail

if [[ ${1:-} == --browser ]]; then
    export TAVREL_BROWSER=${2:-}
    shift 2 || true
fi
if [[ ! ${TAVREL_BROWSER:=chromium} =~ ^(chromium|firefox)$ ]]; then
    echo "$0: the browser must be chromium or firefox, not '$TAVREL_BROWSER'" >&2
    exit 2
fi
export TAVREL_BROWSER
agent=${1:-${TAVREL_AGENT_BINARY:-}}
test_script=${2:-browser_test.mjs}
if [[ -z $agent || ! -x $agent ]]; then
    echo "usage: $0 [--browser chromium|firefox] PATH-TO-tavrel-print-agent (an executable file) [TEST]" >&2
    exit 2
fi
agent=$(realpath "$agent")

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here"

for tool in node npm; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is not installed; the browser tests need Node.js 18 or newer" >&2
        exit 2
    fi
done

# The tests drive the system's Chromium and Firefox. puppeteer-core never fetches a browser by
# itself; these keep any other installed helper from trying either.
export PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 PUPPETEER_SKIP_FIREFOX_DOWNLOAD=1

# Installs DIR's locked PACKAGE unless that exact version is already there.
ensure_installed() {
    local dir=$1 package=$2 locked installed
    locked=$(cd "$dir" && node -p "require('./package-lock.json').packages['node_modules/$package'].version")
    installed=$(cd "$dir" && node -p "require('./node_modules/$package/package.json').version" 2>/dev/null || true)
    if [[ "$installed" != "$locked" ]]; then
        # Bounded so a hung registry connection fails the run instead of stalling it.
        (cd "$dir" && timeout 600 npm ci --no-audit --no-fund)
    fi
}
ensure_installed "$here" puppeteer-core
if [[ $test_script == till_page_test.mjs ]]; then
    ensure_installed "$here/../../examples/till" @point-of-sale/receipt-printer-encoder
fi

exec node "$here/$test_script" "$agent"
