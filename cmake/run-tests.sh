#!/usr/bin/env bash
# Runs every test: the Windows programs under Wine (one persistent wineserver for the run,
# stopped at the end whatever happens), then the native sanitizer builds.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/cmake/wine-env.sh"
vex_make_prefix || exit 1

wineserver -k >/dev/null 2>&1 || true
vex_start_server
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT

jobs="${VEX_TEST_JOBS:-$(nproc)}"
status=0
echo "== Windows tests under Wine =="
ctest --test-dir "$here/build/win32" --output-on-failure -j "$jobs" --timeout 600 || status=1
echo "== native tests (AddressSanitizer, UndefinedBehaviorSanitizer) =="
ctest --test-dir "$here/build/native" --output-on-failure -j "$jobs" --timeout 600 || status=1
echo "== native tests of the tree (ThreadSanitizer) =="
ctest --test-dir "$here/build/tsan" --output-on-failure -j "$jobs" --timeout 600 || status=1
exit $status
