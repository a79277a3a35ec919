#!/usr/bin/env bash
# `make fuzz FUZZ_SECONDS=N`: every fuzz target of the native build, N seconds each (default
# 60), over its kept regressions, seeds and a working corpus that grows from run to run
# (build/native/fuzz-work/<name>). A crashing input is written to build/native/fuzz-crashes/
# <name>/; once fixed, keep it in fuzz/regressions/<name>/ so `make test` replays it.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${VEX_NATIVE_DIR:-$here/build/native}"
seconds="${1:-60}"
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "FUZZ_SECONDS must be a number of seconds" >&2; exit 2; }
status=0
found=0
for fuzzer in "$bin"/fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  found=1
  name="${fuzzer##*/fuzz_}"
  corpus="$bin/fuzz-work/$name"
  crashes="$bin/fuzz-crashes/$name"
  mkdir -p "$corpus" "$crashes"
  inputs=("$corpus")
  for d in "$here/fuzz/regressions/$name" "$here/fuzz/corpus/$name" "$bin/fuzz-seeds/$name"; do
    [ -d "$d" ] && inputs+=("$d")
  done
  echo "== fuzz $name for ${seconds}s"
  if ! "$fuzzer" -max_total_time="$seconds" -max_len=65536 -timeout=30 -print_final_stats=1 \
       -artifact_prefix="$crashes/" "${inputs[@]}"; then
    echo "fuzz $name: failure; the input is in $crashes" >&2
    status=1
  fi
done
[ $found = 1 ] || { echo "no fuzz targets in $bin: build the native tree first" >&2; exit 1; }
exit $status
