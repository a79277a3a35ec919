#!/usr/bin/env bash
# `make bench`: every figure beside its reference from the same run (docs/performance.md).
# Every program is a target of bench/CMakeLists.txt: the digests' from the native build (no
# sanitizers there), the others from the Windows build, run under Wine. One line per program
# below; the scratch files go to build/bench/.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/build/bench"
mkdir -p "$out"
nativebench="$here/build/native/bench"
winbench="$here/build/win32/bench"
source "$here/scripts/wine-env.sh"

# run_wine NAME ARGS...: runs build/win32/bench/NAME.exe.
run_wine() { local name="$1"; shift; wine "$winbench/$name.exe" "$@"; }

input="$out/md5-input.bin"
[ -f "$input" ] || head -c $((256 << 20)) /dev/urandom > "$input"
wine_images='Z:\usr\lib\i386-linux-gnu\wine\i386-windows'
image="${BENCH_IMAGE:-$(ls -S /usr/lib/i386-linux-gnu/wine/i386-windows/*.dll | sed -n 1p)}"

echo "== $(clang++-19 --version | head -n1); $(openssl version); $(wine --version)"

# Every program's output goes to the screen and to the run's log; the goal lines in it
# ("goal | NAME | now … | reference … | goal … | met yes|no") make the table at the end.
log="$out/bench-run.log"
: > "$log"
benches() {
"$nativebench/md5_bench" "$input" "${MD5_ROUNDS:-7}"
"$nativebench/imphash_bench" "$image" "${IMPHASH_ROUNDS:-20}"
run_wine digest_cache_bench "$wine_images" "${CACHE_ROUNDS:-5}"
run_wine init_bench "$(winepath -w "$out")\\init-images" "${INIT_CHILDREN:-100}" "${INIT_ROUNDS:-5}"
run_wine intake_bench "$(winepath -w "$here/build/stage/actwatch.dll")" "$wine_images" "${INTAKE_PAIRS:-10000}"
run_wine tree_bench ${TREE_BENCH_SECTIONS:-}
run_wine record_memory_bench ${RECORD_MEMORY_RECORDS:-}
}
status=0
vex_with_server benches 2>&1 | tr -d '\r' | tee "$log" || status=${PIPESTATUS[0]}

# The one table: each goal figure of this run beside its reference and goal.
echo
echo "== goals, from this run"
echo "| Figure | Now | Reference | Goal | Met |"
echo "|---|---|---|---|---|"
{ grep '^goal | ' "$log" || true; } | awk -F ' [|] ' '{
  now = $3; sub(/^now /, "", now)
  ref = $4; sub(/^reference /, "", ref)
  goal = $5; sub(/^goal /, "", goal)
  met = $6; sub(/^met /, "", met)
  printf "| %s | %s | %s | %s | %s |\n", $2, now, ref, goal, met
}'
# What bounds each figure, as the programs measured it in this run.
echo
echo "== what bounds the figures, from this run"
{ grep '^bound | ' "$log" || true; } | awk -F ' [|] ' '{ printf "- %s: %s\n", $2, $3 }'
exit "$status"
