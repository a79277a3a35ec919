#!/usr/bin/env bash
# The validation kit on the Windows machines customers have, each made fresh with Wine as it
# comes (its debugger as Wine sets it): 64- and 32-bit, Windows 7 and 10, code pages 1252, 932
# and 1251, zones UTC, New York, Kolkata and Berlin, and kit folders with a space, with "&" and
# parentheses, in Japanese on 932, with German umlauts on 1252, and named outside the code page.
# Runs kit-config.sh on each, a few side by side, and ends with a verdict: it passes only when
# the kit passed on every machine and said what each one is. Minutes, not part of `make test`.
#   validation-matrix.sh [NAME...]   only the machines named; VEX_MATRIX_JOBS at once (default 4)
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$here/build/validation-matrix"
jobs="${VEX_MATRIX_JOBS:-4}"

# name | kit-config.sh options | the kit's folder
machines=(
  "win64-berlin|--tz Europe/Berlin|C:\\R&D (vex) validation\\kit"
  "win64-utc|--windows win7|C:\\kit"
  "win64-win10-newyork|--windows win10 --tz America/New_York|C:\\Users\\Public\\vex kit"
  "win32-kolkata-de|--arch win32 --lang de_DE --tz Asia/Kolkata|C:\\Prüfung Übersicht\\kit"
  "win32-win10-berlin|--arch win32 --windows win10 --tz Europe/Berlin|C:\\kit"
  "ja-kolkata|--lang ja_JP --tz Asia/Kolkata|C:\\検証\\kit"
  "win32-ja-utc|--arch win32 --lang ja_JP|C:\\検証 キット\\kit"
  "ru-newyork|--lang ru_RU --tz America/New_York|C:\\Проверка\\kit"
  "outside-codepage|--windows win10 --tz Europe/Berlin|C:\\Prüfung Проверка 検証\\kit"
)

rm -rf "$work"
mkdir -p "$work"
VEX_DIST_DIR="$work" bash "$here/scripts/validation-kit.sh" >"$work/kit.log" 2>&1 ||
  { cat "$work/kit.log" >&2; echo "validation matrix: the kit was not packed (make build first)" >&2; exit 1; }
zip="$work/VexProcessEnv-validation.zip"

chosen=()
for m in "${machines[@]}"; do
  name="${m%%|*}"
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qxF "$name"; then chosen+=("$m"); fi
done
[ ${#chosen[@]} -gt 0 ] || { echo "validation matrix: no such machine: $*" >&2; exit 2; }

echo "validation matrix: ${#chosen[@]} machines, $jobs at a time, each a fresh prefix under $work"
started=$(date +%s)
running=0
for m in "${chosen[@]}"; do
  IFS='|' read -r name options folder <<<"$m"
  mkdir -p "$work/$name"
  # shellcheck disable=SC2086  # the options are words
  (bash "$here/scripts/kit-config.sh" "$name" "$zip" "$work/$name/prefix" "$folder" --fresh --as-it-comes \
     --log "$work/$name/run.log" $options >"$work/$name.out" 2>&1
   echo $? >"$work/$name.status") &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

passed=0
for m in "${chosen[@]}"; do
  IFS='|' read -r name options folder <<<"$m"
  printf '%-22s %-50s %s\n' "$name" "$options" "$folder"
  sed 's/^/    /' "$work/$name.out"
  [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ] && passed=$((passed + 1))
done
echo
echo "validation matrix: $passed of ${#chosen[@]} machines passed in $(( $(date +%s) - started )) s" \
  "($( [ $passed = ${#chosen[@]} ] && echo PASSED || echo FAILED ))"
[ $passed = ${#chosen[@]} ]
