#!/usr/bin/env bash
# `make fuzz FUZZ_SECONDS=N`: every fuzz target of the native build for N seconds (default 60),
# all at once (FUZZ_JOBS at a time, default: every target), over its kept regressions, the kept
# corpus in the repository (fuzz/corpus/<name>), the build's seeds and a working corpus that
# grows from run to run (build/native/fuzz-work/<name>). Each target's output goes to
# build/native/fuzz-logs/<name>.log; the summary gives runs, coverage and features per target.
# A crashing input is written to build/native/fuzz-crashes/<name>/; once fixed, keep it in
# fuzz/regressions/<name>/ so `make test` replays it. FUZZ_KEEP=1 afterwards merges what the
# run found into the kept corpus (minimised).
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${VEX_NATIVE_DIR:-$here/build/native}"
seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "FUZZ_SECONDS must be a number of seconds" >&2; exit 2; }
logs="$bin/fuzz-logs"
mkdir -p "$logs"

targets=()
for fuzzer in "$bin"/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] && targets+=("${fuzzer##*/fuzz_}")
done
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets in $bin: build the native tree first" >&2; exit 1; }
jobs="${FUZZ_JOBS:-${#targets[@]}}"

run_one() {
  local name="$1" corpus="$bin/fuzz-work/$1" crashes="$bin/fuzz-crashes/$1"
  mkdir -p "$corpus" "$crashes"
  local inputs=("$corpus")
  for d in "$here/fuzz/regressions/$name" "$here/fuzz/corpus/$name" "$bin/fuzz-seeds/$name"; do
    [ -d "$d" ] && inputs+=("$d")
  done
  "$bin/fuzz_$name" -max_total_time="$seconds" -max_len=65536 -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "${inputs[@]}" >"$logs/$name.log" 2>&1
  echo $? >"$logs/$name.status"
}

echo "== fuzzing ${#targets[@]} targets for ${seconds}s each, $jobs at a time (logs in $logs)"
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

status=0
printf '%-16s %8s %12s %8s %8s %10s\n' target status runs cov ft corpus
for name in "${targets[@]}"; do
  code="$(cat "$logs/$name.status" 2>/dev/null || echo '?')"
  last="$(grep -E '^#[0-9]+' "$logs/$name.log" | tail -1)"
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$name.log" | tail -1)"
  cov="$(printf '%s' "$last" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')"
  ft="$(printf '%s' "$last" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')"
  corp="$(printf '%s' "$last" | sed -n 's/.*corp: \([^ ]*\).*/\1/p')"
  verdict=clean
  if [ "$code" != 0 ]; then verdict=FAILED; status=1; fi
  printf '%-16s %8s %12s %8s %8s %10s\n' "$name" "$verdict" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  if [ "$code" != 0 ]; then echo "  fuzz $name: see $logs/$name.log; the input is in $bin/fuzz-crashes/$name" >&2; fi
done

if [ "${FUZZ_KEEP:-0}" = 1 ]; then
  for name in "${targets[@]}"; do
    kept="$here/fuzz/corpus/$name"
    mkdir -p "$kept"
    "$bin/fuzz_$name" -merge=1 -max_len=65536 "$kept" "$bin/fuzz-work/$name" >"$logs/$name.merge.log" 2>&1 ||
      echo "merge for $name failed: $logs/$name.merge.log" >&2
  done
  echo "kept corpus merged into fuzz/corpus/"
fi
exit $status
