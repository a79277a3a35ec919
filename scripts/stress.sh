#!/usr/bin/env bash
# `make stress`: the module under load, as a host would drive it, under Wine. Each case runs in a
# stress host process of its own, prints its figures and a verdict line; the summary at the end
# repeats the verdicts, and the exit status is 0 only when every case passed.
# STRESS_PAIRS (default 100000) sizes the storm, STRESS_CYCLES (default 1000) the load cycles,
# STRESS_MODEL_OPERATIONS (default 1000000) the tree's run against its model (native build).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/wine-env.sh"
host="$here/build/win32/stress/stress_host.exe"
[ -f "$host" ] || { echo "no stress host: build first" >&2; exit 1; }
export VEX_STAGE_DIR="$here/build/stage" ACTWATCH_LIVE=0

stress_cases() {
  log="$here/build/stress.log"
  : >"$log"
  status=0
  verdicts=()
  # The host cases run in the stress host under Wine; the tree model runs natively, by its script.
  wine_host=(env -C "$(dirname "$host")" wine "$host")
  run_case() {  # name timeout-seconds command...
    local name="$1" limit="$2"; shift 2
    echo "== $name" | tee -a "$log"
    local start=$SECONDS out code
    out="$(timeout "$limit" "$@" 2>&1)"
    code=$?
    printf '%s\n' "$out" | tee -a "$log"
    local verdict
    verdict="$(printf '%s\n' "$out" | grep '^verdict ' | tail -1)"
    if [ $code -eq 124 ]; then verdict="verdict $name: FAIL: did not end within ${limit}s"; fi
    [ -n "$verdict" ] || verdict="verdict $name: FAIL: ended with code $code and no verdict"
    if [ $code -ne 0 ] && [[ "$verdict" == *PASS* ]]; then verdict="verdict $name: FAIL: exit code $code"; fi
    [[ "$verdict" == *PASS* ]] || status=1
    verdicts+=("$verdict ($((SECONDS - start)) s)")
  }

  run_case storm 1800 "${wine_host[@]}" storm "${STRESS_PAIRS:-100000}"
  run_case storms 1800 "${wine_host[@]}" storms 5 20000
  run_case cycles 1800 "${wine_host[@]}" cycles "${STRESS_CYCLES:-1000}"
  run_case slow 300 "${wine_host[@]}" slow
  # The service never returns: the host process must still end, through its own exit.
  run_case hang 120 "${wine_host[@]}" hang
  run_case race 300 "${wine_host[@]}" race 10
  run_case model 1800 bash "$here/scripts/stress-model.sh" "${STRESS_MODEL_OPERATIONS:-1000000}"

  echo "== summary" | tee -a "$log"
  for v in "${verdicts[@]}"; do echo "$v" | tee -a "$log"; done
  echo "(figures and verdicts also in $log)"
  exit $status
}
vex_with_server stress_cases
