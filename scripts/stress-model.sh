#!/usr/bin/env bash
# The long run of the tree against the plain model of its rules, in the native sanitizer
# build: one random sequence of OPERATIONS steps (default 1,000,000) from SEED (default 15),
# every answer compared. Prints the run's figures and a verdict line; exit 0 only when all
# agree. Needs `make native` first.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${VEX_NATIVE_DIR:-$here/build/native}"
operations="${1:-1000000}"
seed="${2:-15}"
[[ "$operations" =~ ^[0-9]+$ && "$seed" =~ ^[0-9]+$ ]] || { echo "usage: stress-model.sh [OPERATIONS [SEED]]" >&2; exit 2; }
[ -x "$bin/native_tests" ] || { echo "no native build in $bin (make native)" >&2; exit 2; }
start=$(date +%s)
out="$(VEX_MODEL_OPERATIONS="$operations" VEX_MODEL_SEED="$seed" \
  "$bin/native_tests" --gtest_filter='TreeModel.*' --gtest_brief=1 2>&1)"
status=$?
seconds=$(( $(date +%s) - start ))
grep -v '^\(Running main\|Note: Google Test filter\)' <<<"$out" | grep -v '^$'
if [ $status -eq 0 ] && grep -q 'all agree' <<<"$out"; then
  echo "verdict model: PASS ($operations operations in ${seconds} s)"
else
  echo "verdict model: FAIL (seed $seed; rerun: scripts/stress-model.sh $operations $seed)"
  status=1
fi
exit $status
