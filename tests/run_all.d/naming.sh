#!/usr/bin/env bash
# The naming rule (.clang-tidy at the top) over the product folders, with the
# normal build's compilation database. Any finding fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QZCL_BUILD_DIR:-$ROOT/build}
JOBS=$(nproc)
if [ ! -f "$BUILD/compile_commands.json" ]; then
    cmake -S "$ROOT" -B "$BUILD" -DQZCL_TESTS=ON -DQZCL_WERROR=ON >/dev/null
fi
# Headers are checked through the sources that include them.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
rc=0
run-clang-tidy -quiet -p "$BUILD" -j"$JOBS" \
    "^$ROOT/(app|core|link|discovery|usbip|devices|ipc|bench)/[^/]*\.cpp\$" >"$out" 2>&1 || rc=$?
sed -i -e 's/\x1b\[[0-9;]*m//g' "$out"
# One line a finding, each once: a header is seen from many sources, some
# through the build's include views. The test support the benchmark
# includes is not a product folder.
findings=$(grep -E ': (warning|error): .*\[readability-identifier-naming' "$out" |
    sed -e "s#^.*/include-views/[a-z]*/##" -e "s#^$ROOT/##" |
    grep -v '^tests/' | sort -u || true)
# A source clang-tidy could not read fails too; so does a run that checked
# nothing.
broken=$(grep -E '\[clang-diagnostic-error\]|^Error while processing' "$out" | sort -u || true)
checked=$(grep -c 'clang-tidy' "$out" || true)
status=0
if [ -n "$findings" ]; then
    echo "$findings"
    echo "naming: $(echo "$findings" | wc -l) finding(s)"
    status=1
fi
if [ -n "$broken" ] || [ "$checked" -eq 0 ] || { [ $rc -ne 0 ] && ! grep -q 'readability-identifier-naming' "$out"; }; then
    [ -n "$broken" ] && echo "$broken"
    tail -20 "$out"
    echo "naming: the check did not run through"
    status=1
fi
exit $status
