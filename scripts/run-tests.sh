#!/usr/bin/env bash
# Runs every test: the Windows programs under Wine, in the prefix of wine-env.sh (WINEPREFIX
# when exported), with one persistent wineserver for the run, stopped at the end whatever
# happens if this run started it; then the native sanitizer builds. An entry whose wineserver
# went away while it ran fails, saying so (scripts/wine-run.sh).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/wine-env.sh"

run_all() {
  [ "$VEX_SERVER_STARTED" = 1 ] ||
    echo "wine: a wineserver already serves $WINEPREFIX; the tests use it and leave it running"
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
  # The programs' output files (scripts/wine-run.sh), gone with the run even when it was stopped.
  export VEX_RUN_DIR="$here/build/win32/run-output"
  rm -rf "$VEX_RUN_DIR" && mkdir -p "$VEX_RUN_DIR"
  echo "== Windows tests under Wine =="
  ctest --test-dir "$here/build/win32" --output-on-failure -j "$jobs" --timeout 600 </dev/null &
  wine_run=$!
  set +m
  trap 'kill -KILL -- -"$wine_run" -"$native" -"$tsan" 2>/dev/null; exit 130' INT TERM
  wait "$wine_run" || status=1
  rm -rf "$VEX_RUN_DIR"
  echo "== native tests (AddressSanitizer, UndefinedBehaviorSanitizer) =="
  wait $native || status=1
  cat "$here/build/native/test-run.log"
  echo "== native tests of the tree (ThreadSanitizer) =="
  wait $tsan || status=1
  cat "$here/build/tsan/test-run.log"
  exit $status
}
vex_with_server run_all
