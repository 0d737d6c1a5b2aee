#!/usr/bin/env bash
# Installs what the native build needs, builds the agent and starts it in the foreground.
# Arguments are passed to the agent, e.g. scripts/run-agent.sh --port 18080 --token secret
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-packages.sh native
cmake --preset native > /dev/null
cmake --build build/native --target tavrel-print-agent
exec build/native/tavrel-print-agent "$@"
