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
# The native runs go beside the Wine run, which spends most of its time waiting on Wine; their
# output is kept in their build trees and printed after it, in this order.
ctest --test-dir "$here/build/native" --output-on-failure -j "$jobs" --timeout 600 \
  >"$here/build/native/test-run.log" 2>&1 </dev/null &
native=$!
ctest --test-dir "$here/build/tsan" --output-on-failure -j "$jobs" --timeout 600 \
  >"$here/build/tsan/test-run.log" 2>&1 </dev/null &
tsan=$!
echo "== Windows tests under Wine =="
ctest --test-dir "$here/build/win32" --output-on-failure -j "$jobs" --timeout 600 || status=1
# A Wine program whose server goes away ends with exit code 0, as if it had passed.
if [ "$VEX_SERVER_STARTED" = 1 ] && ! wineserver -k0 >/dev/null 2>&1; then
  echo "wine: the wineserver of this run went away while the tests ran: their passes do not count" >&2
  status=1
fi
echo "== native tests (AddressSanitizer, UndefinedBehaviorSanitizer) =="
wait $native || status=1
cat "$here/build/native/test-run.log"
echo "== native tests of the tree (ThreadSanitizer) =="
wait $tsan || status=1
cat "$here/build/tsan/test-run.log"
exit $status
