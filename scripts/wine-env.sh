#!/usr/bin/env bash
# The Wine environment every run and test shares: a 64-bit prefix inside the build tree,
# so the 32-bit module runs under WOW64 as it does on a 64-bit Windows.
# Sourced for the variables; run as `wine-env.sh prefix` to create the prefix once.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export WINEPREFIX="${WINEPREFIX:-$here/build/wineprefix}"
export WINEARCH=win64
export WINEDEBUG=-all
# winedbg off: a crashing program ends at once with its exception code, instead of a debugger
# dumping it and holding the test runner's output open meanwhile (see also vex_quiet_crashes).
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
unset DISPLAY

vex_prefix_ready() { [ -f "$WINEPREFIX/.vex-ready" ]; }

# The prefix's own setting for the same, for wine run without this environment: an empty
# debugger command starts nothing (with none at all, Wine falls back to winedbg), and with
# automatic start on no dialog asks first. Done once per prefix, older prefixes included;
# with "settle", it waits for the server to write the registry out (a new prefix, no server).
vex_quiet_crashes() {
  [ -f "$WINEPREFIX/.vex-no-debugger" ] && return 0
  local key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
  wine reg add "$key" /v Debugger /t REG_SZ /d "" /f >/dev/null 2>&1 &&
    wine reg add "$key" /v Auto /t REG_SZ /d 1 /f >/dev/null 2>&1 || {
    echo "wine: could not turn the prefix's debugger off" >&2
    return 1
  }
  [ "${1:-}" = settle ] && wineserver -w
  touch "$WINEPREFIX/.vex-no-debugger"
}

# With VEX_AS_IT_COMES=1 the prefix keeps Wine's own settings (the validation kit's machines),
# and WINEARCH=win32 gives a 32-bit Windows.
vex_make_prefix() {
  local quiet=vex_quiet_crashes
  [ "${VEX_AS_IT_COMES:-0}" = 1 ] && quiet=:
  if vex_prefix_ready; then
    $quiet
    return
  fi
  mkdir -p "$(dirname "$WINEPREFIX")"
  rm -rf "$WINEPREFIX"
  echo "wine: creating the prefix in $WINEPREFIX"
  wineboot -i >/dev/null 2>&1 || true
  wineserver -w
  # A first program run settles anything the prefix still creates lazily.
  wine cmd /c exit >/dev/null 2>&1 || true
  wineserver -w
  test -d "$WINEPREFIX/drive_c/windows/$([ "$WINEARCH" = win32 ] && echo system32 || echo syswow64)" ||
    { echo "wine: prefix not created" >&2; return 1; }
  $quiet settle || return 1
  touch "$WINEPREFIX/.vex-ready"
}

source "$here/scripts/wine-server.sh"

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    prefix) vex_make_prefix ;;
    *) echo "usage: $0 prefix" >&2; exit 2 ;;
  esac
fi
