#!/usr/bin/env bash
# Runs every test: the Windows programs under Wine, in the prefix of wine-env.sh (WINEPREFIX
# when exported), with one persistent wineserver for the run, stopped at the end whatever
# happens if this run started it; then the native sanitizer builds.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/cmake/wine-env.sh"
vex_make_prefix || exit 1

vex_start_server
if [ "$VEX_SERVER_STARTED" = 1 ]; then
  trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
else
  echo "wine: a wineserver already serves $WINEPREFIX; the tests use it and leave it running"
fi

jobs="${VEX_TEST_JOBS:-$(nproc)}"
status=0
echo "== Windows tests under Wine =="
ctest --test-dir "$here/build/win32" --output-on-failure -j "$jobs" --timeout 600 || status=1
echo "== native tests (AddressSanitizer, UndefinedBehaviorSanitizer) =="
ctest --test-dir "$here/build/native" --output-on-failure -j "$jobs" --timeout 600 || status=1
echo "== native tests of the tree (ThreadSanitizer) =="
ctest --test-dir "$here/build/tsan" --output-on-failure -j "$jobs" --timeout 600 || status=1
exit $status
