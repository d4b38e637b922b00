#!/usr/bin/env bash
# The unit and end-to-end tests again, built with ASan/UBSan and with TSan.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
JOBS=$(nproc)
status=0
for kind in asan tsan; do
    dir="$ROOT/build-$kind"
    case $kind in
    asan) opts=(-DQZCL_SANITIZE=ON) ;;
    tsan) opts=(-DQZCL_TSAN=ON) ;;
    esac
    echo "== $kind build"
    cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DQZCL_WERROR=ON "${opts[@]}" >/dev/null
    cmake --build "$dir" -j"$JOBS" >/dev/null
    echo "== $kind tests"
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    # tsan.supp says why it holds what it holds.
    # Copied into the build tree, which the sandbox keeps visible to the
    # programs it runs even when the checkout sits under /tmp.
    cp "$ROOT/tests/tsan.supp" "$dir/tsan.supp"
    export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$dir/tsan.supp
    # Instrumented programs run several times slower: stretch the tests'
    # bounded waits and run fewer at once.
    export QZCL_TEST_TIME_SCALE=4
    (cd "$dir" && ctest --output-on-failure -j$(( (JOBS + 1) / 2 )) --timeout 900) || status=1
done
exit $status
