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

bash "$here/scripts/check-wine-setup.sh" "$here/build/win32" || exit 1
jobs="${VEX_TEST_JOBS:-$(nproc)}"
status=0
# The native runs go beside the Wine run, which spends most of its time waiting on Wine; their
# output is kept in their build trees and printed after it, in this order. Each run is a
# process group of its own, with its test programs and what they start, so that an interrupted
# run stops all of them.
set -m
ctest --test-dir "$here/build/native" --output-on-failure -j "$jobs" --timeout 600 \
  >"$here/build/native/test-run.log" 2>&1 </dev/null &
native=$!
ctest --test-dir "$here/build/tsan" --output-on-failure -j "$jobs" --timeout 600 \
  >"$here/build/tsan/test-run.log" 2>&1 </dev/null &
tsan=$!
# The programs' output files (cmake/wine-run.sh), gone with the run even when it was stopped.
export VEX_RUN_DIR="$here/build/win32/run-output"
lost_server="$here/build/win32/wineserver-lost"
# One run of the Wine entries: 0 all passed, 1 something failed, 2 the wineserver of the run
# went away under it. A Wine program whose server goes away ends with exit code 0, as if it had
# passed, or waits for ever: if the server this run started goes, the run is stopped.
wine_tests() {
  local server="" watchdog="" result=0
  rm -rf "$VEX_RUN_DIR" && mkdir -p "$VEX_RUN_DIR"
  rm -f "$lost_server"
  set -m
  ctest --test-dir "$here/build/win32" --output-on-failure -j "$jobs" --timeout 600 </dev/null &
  wine_run=$!
  set +m
  [ "$VEX_SERVER_STARTED" = 1 ] && server="$(vex_server_pid)"
  if [ -n "$server" ]; then
    (
      while kill -0 "$wine_run" 2>/dev/null; do
        sleep 2
        if ! kill -0 "$server" 2>/dev/null && kill -0 "$wine_run" 2>/dev/null; then
          touch "$lost_server"
          echo "wine: the wineserver of this run went away while the tests ran; stopping them" >&2
          kill -KILL -- -"$wine_run" 2>/dev/null
          exit
        fi
      done
    ) &
    watchdog=$!
  fi
  wait "$wine_run" || result=1
  [ -n "$watchdog" ] && { kill "$watchdog" 2>/dev/null; wait "$watchdog" 2>/dev/null; }
  if [ -f "$lost_server" ] || { [ -n "$server" ] && ! kill -0 "$server" 2>/dev/null; }; then
    echo "wine: the wineserver of this run went away: the Wine results above do not count" >&2
    result=2
  fi
  return $result
}
trap 'kill -KILL -- -"${wine_run:-0}" -"$native" -"$tsan" 2>/dev/null; exit 130' INT TERM
echo "== Windows tests under Wine =="
wine_tests
wine_status=$?
# Wine 8's server itself crashes now and then in the first minutes of a new prefix ("wineserver
# crashed", exit status 1), most often with other Wine runs beside it; that is no answer of the
# tests, so the Windows tests run again under a new server, at most twice more. Any other
# failure, or a third loss, fails the run.
attempt=1
while [ $wine_status = 2 ] && [ "$VEX_SERVER_STARTED" = 1 ] && [ $attempt -lt 3 ]; do
  attempt=$((attempt + 1))
  echo "wine: running the Windows tests again under a new wineserver (attempt $attempt of 3)"
  wineserver -k >/dev/null 2>&1 || true
  vex_start_server
  echo "== Windows tests under Wine, attempt $attempt =="
  wine_tests
  wine_status=$?
done
[ $wine_status = 0 ] || status=1
rm -rf "$VEX_RUN_DIR"
echo "== native tests (AddressSanitizer, UndefinedBehaviorSanitizer) =="
wait $native || status=1
cat "$here/build/native/test-run.log"
echo "== native tests of the tree (ThreadSanitizer) =="
wait $tsan || status=1
cat "$here/build/tsan/test-run.log"
exit $status
