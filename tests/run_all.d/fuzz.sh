#!/usr/bin/env bash
# Builds every libFuzzer target of tests/fuzz with clang and runs each for a
# bounded time. Any crash, leak, hang, memory blow-up or sanitizer report
# fails this step; the failing inputs are kept in build-fuzz/findings/.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD="$ROOT/build-fuzz"
FUZZ_DIR="$ROOT/tests/fuzz"
TOTAL_SECONDS=60      # at least this long across all targets
MIN_SECONDS=20        # and at least this long for each one
RSS_LIMIT_MB=2048
INPUT_TIMEOUT=10      # seconds one input may take before it counts as a hang

cmake -S "$FUZZ_DIR" -B "$BUILD" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

targets=()
for source in "$FUZZ_DIR"/fuzz_*.cpp; do
    [ -f "$source" ] || continue
    targets+=("$(basename "$source" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "no fuzz targets in $FUZZ_DIR" >&2
    exit 1
fi

each=$((TOTAL_SECONDS / ${#targets[@]}))
[ "$each" -ge "$MIN_SECONDS" ] || each=$MIN_SECONDS

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in "${targets[@]}"; do
    mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
    args=(-max_total_time="$each" -rss_limit_mb="$RSS_LIMIT_MB" -timeout="$INPUT_TIMEOUT"
          -artifact_prefix="$work/$target/artifacts/" -print_final_stats=1)
    [ -f "$FUZZ_DIR/$target.dict" ] && args+=(-dict="$FUZZ_DIR/$target.dict")
    dirs=("$work/$target/corpus")
    [ -d "$FUZZ_DIR/seeds/$target" ] && dirs+=("$FUZZ_DIR/seeds/$target")

    echo "-- $target for ${each}s"
    # The outer limit only guards against libFuzzer itself getting stuck.
    if timeout --kill-after=10 $((each + 120)) "$BUILD/$target" "${args[@]}" "${dirs[@]}" \
            >"$work/$target/log" 2>&1; then
        grep -E '^(stat::number_of_executed_units|Done )' "$work/$target/log" || true
    else
        status=1
        echo "FINDING in $target:" >&2
        tail -n 80 "$work/$target/log" >&2
        mkdir -p "$BUILD/findings/$target"
        cp -r "$work/$target/artifacts/." "$BUILD/findings/$target/" 2>/dev/null || true
        echo "inputs kept in $BUILD/findings/$target" >&2
    fi
done
exit $status
