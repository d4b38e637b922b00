#!/usr/bin/env bash
# Every test: the normal build with ctest, the sanitizer build of the unit
# tests, and the fuzz targets for a bounded time.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=$(nproc)
status=0

echo "== build"
cmake -S "$ROOT" -B "$ROOT/build" -DQZCL_TESTS=ON -DQZCL_WERROR=ON >/dev/null
cmake --build "$ROOT/build" -j"$JOBS"

echo "== tests"
(cd "$ROOT/build" && ctest --output-on-failure -j"$JOBS" --timeout 600) || status=1

for extra in "$ROOT"/tests/run_all.d/*.sh; do
    [ -f "$extra" ] || continue
    echo "== $(basename "$extra")"
    bash "$extra" || status=1
done

exit $status
