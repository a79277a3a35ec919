#!/usr/bin/env bash
# A short, fixed fuzz run for the test suite: the target's kept regression inputs and seed
# corpus first, then a bounded number of new inputs. Longer runs: `make fuzz`.
set -euo pipefail
fuzzer="$1"; name="$2"; src="$3"; bin="$4"
runs="${VEX_FUZZ_RUNS:-20000}"
corpus="$bin/fuzz-work/$name"
mkdir -p "$corpus"
inputs=("$corpus")
for d in "$src/fuzz/regressions/$name" "$src/fuzz/corpus/$name" "$bin/fuzz-seeds/$name"; do
  [ -d "$d" ] && inputs+=("$d")
done
exec "$fuzzer" -runs="$runs" -max_len=65536 -seed=1 "${inputs[@]}"
