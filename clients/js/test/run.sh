#!/usr/bin/env bash
# Runs the JavaScript client's tests against a built agent.
#
# Usage: clients/js/test/run.sh node|browser PATH-TO-tavrel-print-agent
#   node     the client in Node (node:test), no browser needed
#   browser  the client in headless Chromium; installs playwright-core from the lock file when it
#            is missing, and holds /tmp/tavrel-port-3000.lock while it serves http://localhost:3000
set -euo pipefail

mode=${1:-}
agent=${2:-}
if [[ ! $mode =~ ^(node|browser)$ || -z $agent || ! -x $agent ]]; then
    echo "usage: $0 node|browser PATH-TO-tavrel-print-agent" >&2
    exit 2
fi
export TAVREL_AGENT_BINARY
TAVREL_AGENT_BINARY=$(realpath "$agent")

cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [[ $mode == node ]]; then
    exec node --test test/client.test.mjs
fi

# playwright-core never fetches a browser by itself; this keeps any helper from trying either.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
locked=$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')
installed=$(node -p 'require("./node_modules/playwright-core/package.json").version' 2>/dev/null || true)
if [[ $installed != "$locked" ]]; then
    # Bounded so a hung registry connection fails the run instead of stalling it.
    timeout 600 npm ci --no-audit --no-fund
fi
exec flock -w 300 /tmp/tavrel-port-3000.lock node --test test/browser.test.mjs
