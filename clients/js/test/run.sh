#!/usr/bin/env bash
# Runs the JavaScript client's tests against a built agent.
#
# Usage: clients/js/test/run.sh [--browser chromium|firefox] node|browser PATH-TO-tavrel-print-agent
#   node     the client in Node (node:test), no browser needed
#   browser  the client in a headless browser (--browser, or TAVREL_BROWSER; default chromium),
#            driven by the browser tests' harness (tests/browser, whose locked puppeteer-core is
#            installed when missing); holds /tmp/tavrel-port-3000.lock while it serves
#            http://localhost:3000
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
mode=${1:-}
agent=${2:-}
if [[ ! $mode =~ ^(node|browser)$ || -z $agent || ! -x $agent ]]; then
    echo "usage: $0 [--browser chromium|firefox] node|browser PATH-TO-tavrel-print-agent" >&2
    exit 2
fi
export TAVREL_AGENT_BINARY
TAVREL_AGENT_BINARY=$(realpath "$agent")

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $mode == node ]]; then
    exec node --test test/client.test.mjs
fi

# The system's Chromium and Firefox are driven; nothing may fetch a browser of its own.
export PUPPETEER_SKIP_DOWNLOAD=1 PUPPETEER_SKIP_CHROME_DOWNLOAD=1 PUPPETEER_SKIP_FIREFOX_DOWNLOAD=1
harness=../../tests/browser
locked=$(cd "$harness" && node -p 'require("./package-lock.json").packages["node_modules/puppeteer-core"].version')
installed=$(cd "$harness" && node -p 'require("./node_modules/puppeteer-core/package.json").version' 2>/dev/null || true)
if [[ $installed != "$locked" ]]; then
    # Bounded so a hung registry connection fails the run instead of stalling it.
    (cd "$harness" && timeout 600 npm ci --no-audit --no-fund)
fi
exec flock -w 300 /tmp/tavrel-port-3000.lock node --test test/browser.test.mjs
