#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-19 (AddressSanitizer + UndefinedBehaviorSanitizer) in
# build/fuzz and runs each one for SECONDS (default 60), starting from its seed corpus in
# tests/fuzz/corpus/<target>. Each target is one process on one core; as many run at once as
# TAVREL_BUILD_JOBS says (default 2), so each still has a core of its own for its SECONDS. Exit
# status 1 on any finding; the failing input is kept in build/fuzz/findings.
#
# Usage: tests/fuzz/run.sh [SECONDS] [TARGET...]
#        tests/fuzz/run.sh --build-only [TARGET...]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_only=""
if [[ ${1:-} == --build-only ]]; then
    build_only=1
    shift
    seconds=0
else
    seconds=${1:-60}
    shift || true
fi
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(fuzz_json fuzz_base64 fuzz_request_head fuzz_settings_file)
build=$root/build/fuzz
jobs=${TAVREL_BUILD_JOBS:-2}

if ! command -v clang++-19 > /dev/null; then
    echo "clang++-19 is not installed (scripts/install-packages.sh all installs it)" >&2
    exit 2
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVREL_FUZZ=ON > /dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# Longest input per target: a JSON body and Base64 text up to 64 KiB reach every state cheaply;
# a request head of 32 KiB already passes every line limit (each input is parsed three ways).
max_len() {
    case $1 in
        fuzz_request_head) echo 32768 ;;
        *) echo 65536 ;;
    esac
}

[ -z "$build_only" ] || exit 0

# Runs one target; its exit status lands in build/fuzz/<name>.status.
fuzz() {
    local target=$1 name=${1#fuzz_}
    local work=$build/corpus/$name findings=$build/findings/$name rc=0
    mkdir -p "$work" "$findings"
    "$build/tests/fuzz/$target" "$work" "$root/tests/fuzz/corpus/$name" \
        -max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=20 \
        -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/" \
        > "$build/$name.log" 2>&1 || rc=$?
    echo "$rc" > "$build/$name.status"
}

running=()
for target in "${targets[@]}"; do
    rm -f "$build/${target#fuzz_}.status"
done
for target in "${targets[@]}"; do
    if [ ${#running[@]} -ge "$jobs" ]; then
        wait "${running[0]}" || true
        running=("${running[@]:1}")
    fi
    echo "=== $target for ${seconds}s"
    fuzz "$target" &
    running+=($!)
done
wait

status=0
for target in "${targets[@]}"; do
    name=${target#fuzz_}
    echo "=== $target"
    # The progress lines are many; the summary and any report are what matter.
    grep -vE '^#[0-9]+' "$build/$name.log" | tail -n 60
    rc=$(cat "$build/$name.status" 2>/dev/null || echo "no status")
    if [ "$rc" != 0 ]; then
        echo "$target: FINDING (exit status $rc; input kept in $build/findings/$name)"
        status=1
    fi
done
exit $status
