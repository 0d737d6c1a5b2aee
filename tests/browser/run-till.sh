#!/usr/bin/env bash
# Runs the headless Chromium test of the example till page: installs playwright-core (here) and the
# receipt encoder (examples/till) from their lock files when missing or outdated, then hands over to
# till_page_test.mjs. The page is served at http://localhost:3000, so port 3000 must be free.
#
# Usage: tests/browser/run-till.sh PATH-TO-tavrel-print-agent   (or set TAVREL_AGENT_BINARY)
set -euo pipefail

agent=${1:-${TAVREL_AGENT_BINARY:-}}
if [[ -z $agent || ! -x $agent ]]; then
    echo "usage: $0 PATH-TO-tavrel-print-agent (an executable file)" >&2
    exit 2
fi
agent=$(realpath "$agent")

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
till=$(cd "$here/../../examples/till" && pwd)

for tool in node npm; do
    if ! command -v "$tool" >/dev/null; then
        echo "$tool is not installed; the till page test needs Node.js 18 or newer" >&2
        exit 2
    fi
done

# playwright-core never fetches a browser by itself; this keeps any helper from trying either.
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1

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
ensure_installed "$here" playwright-core
ensure_installed "$till" @point-of-sale/receipt-printer-encoder

exec node "$here/till_page_test.mjs" "$agent"
