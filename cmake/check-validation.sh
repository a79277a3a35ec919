#!/usr/bin/env bash
# The validation kit proved under Wine: packed with validation-kit.sh, then unpacked and run with
# Wine's cmd as a host team would on Windows (kit-config.sh), on three machines side by side:
#  - this build's prefix (64-bit, the zone the Wine entries use), the kit in a folder with a
#    space; its report must also agree case by case with the GoogleTest XML the Wine entries of
#    this build wrote;
#  - a 32-bit Windows west of UTC, the kit in a folder named partly outside its code page;
#  - a Japanese Windows (code page 932) in India's zone, the kit in C:\検証\kit.
# On each, the report and the summary must say what that machine is and nothing may fail. The
# two further prefixes are made once beside this build's, as Wine makes them (its debugger on),
# and kept for the next run.
#   check-validation.sh BUILD_DIR SCRATCH_DIR [STAGE_DIR]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
scratch="$2"
stage="${3:-$(cd "$build/.." && pwd)/stage}"
name=VexProcessEnv-validation

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/un packed"
scratch="$(cd "$scratch" && pwd)"
VEX_STAGE_DIR="$stage" VEX_WIN_BUILD="$build" VEX_DIST_DIR="$scratch/out" bash "$here/cmake/validation-kit.sh" \
  >"$scratch/kit.log" 2>&1 || { cat "$scratch/kit.log" >&2; echo "validation check: validation-kit.sh failed" >&2; exit 1; }
zip="$scratch/out/$name.zip"

source "$here/cmake/wine-env.sh"
prefixes="$(dirname "$WINEPREFIX")"
config() { bash "$here/cmake/kit-config.sh" "$@" --build "$build" >"$scratch/$1.out" 2>&1; }
config win32 "$zip" "$prefixes/wineprefix-win32" 'C:\Prüfung Проверка\kit' --arch win32 --tz America/New_York \
  --as-it-comes --log "$scratch/win32.log" &
win32=$!
config ja_JP "$zip" "$prefixes/wineprefix-ja" 'C:\検証\kit' --lang ja_JP --tz Asia/Kolkata --as-it-comes \
  --log "$scratch/ja_JP.log" &
ja=$!
config win64 "$zip" "$WINEPREFIX" "Z:$(printf '%s' "$scratch/un packed/kit" | tr / '\\')" --tz Europe/Berlin \
  --results "$build/test-results" --log "$scratch/win64.log"
status=$?
wait $win32 || status=1
wait $ja || status=1
cat "$scratch/win64.out" "$scratch/win32.out" "$scratch/ja_JP.out"
if [ $status -ne 0 ]; then
  echo "validation check: the kit failed on a machine above (its console output is in $scratch)" >&2
  exit 1
fi
echo "validation check: the kit passed on each machine, and its report under Wine agrees with CTest's run"
