#!/usr/bin/env bash
# Runs the headless Chromium test of the agent: installs playwright-core from the lock file when
# it is missing or outdated, then hands over to browser_test.mjs.
#
# Usage: tests/browser/run.sh PATH-TO-tavrel-print-agent   (or set TAVREL_AGENT_BINARY)
set -euo pipefail

agent=${1:-${TAVREL_AGENT_BINARY:-}}
if [[ -z $agent || ! -x $agent ]]; then
    echo "usage: $0 PATH-TO-tavrel-print-agent (an executable file)" >&2
    exit 2
fi
agent=$(realpath "$agent")

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cd "$here"

for tool in node npm; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is not installed; the browser test needs Node.js 18 or newer" >&2
        exit 2
    fi
done

# playwright-core never fetches a browser by itself; this keeps any helper from trying either.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

locked_version() {
    node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version'
}
installed_version() {
    node -p 'require("./node_modules/playwright-core/package.json").version' 2>/dev/null || true
}
if [[ ! -d node_modules || "$(installed_version)" != "$(locked_version)" ]]; then
    # Bounded so a hung registry connection fails the run instead of stalling it.
    timeout 600 npm ci --no-audit --no-fund
fi

exec node browser_test.mjs "$agent"
