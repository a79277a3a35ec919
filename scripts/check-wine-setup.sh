#!/usr/bin/env bash
# What the build's Wine runs of the tests rely on, checked once before they start: the tests
# themselves read whatever machine they run on, so a wrong set-up here would not fail them but
# quietly change what they cover.
#   - TZ=Europe/Berlin (the support entry's zone) gives Central European time: Wine takes the
#     zone from the host's zone database, and without it the wall-clock table of the time texts
#     would skip in UTC.
#   - A program that crashes by itself ends at once with its exception code: no debugger dumps
#     it and holds the entry's output open (the prefix's AeDebug setting and WINEDLLOVERRIDES of
#     wine-env.sh).
# Usage: check-wine-setup.sh [WINDOWS_BUILD_DIR]; the Wine environment is wine-env.sh's.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
for env in "$here/scripts/wine-env.sh" "$here/cmake/wine-env.sh"; do
  [ -f "$env" ] && { source "$env"; break; }
done
build="${1:-$here/build/win32}"
failed=0
fail() {
  echo "wine set-up: $*" >&2
  failed=1
}

# 2024-01-15 and 2024-07-01, 12:00 UTC: standard and daylight saving time.
zone="$(TZ=Europe/Berlin date -d @1705320000 +%z) $(TZ=Europe/Berlin date -d @1719835200 +%z)"
[ "$zone" = "+0100 +0200" ] ||
  fail "TZ=Europe/Berlin gives UTC offsets $zone, not +0100 and +0200 (is the host's zone database, Debian's tzdata, installed?)"

crasher="$build/tests/support/faults_on_purpose.exe"
if [ ! -f "$crasher" ]; then
  fail "$crasher is missing; build first"
else
  # The crash is left to Wine's own handling, as a test program's own crash would be; its
  # "Unhandled page fault ... starting debugger" line is expected and stays in the log.
  log="$(mktemp)"
  timeout 60 wine "$crasher" --as-it-comes >"$log" 2>&1 </dev/null
  code=$?
  if [ $code = 124 ]; then
    fail "a crashing program did not end within 60 s under Wine (a debugger holding it?)"
  elif [ $code != 5 ]; then  # 0xC0000005, as Wine passes it on: its low byte
    fail "a crashing program ended with status $code under Wine, not 5 (0xC0000005)"
  fi
  if grep -q -e "Register dump" -e "Backtrace" "$log"; then
    fail "Wine's debugger dumped a crashing program: the prefix's AeDebug or WINEDLLOVERRIDES lets it start"
  fi
  [ $failed = 0 ] || head -n 40 "$log" | sed "s/^/  | /" >&2
  rm -f "$log"
fi

[ $failed = 0 ] || echo "wine set-up: the Windows tests cannot run as the build means them to; see above" >&2
exit $failed
