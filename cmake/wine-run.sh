#!/usr/bin/env bash
# Runs a command (a Windows program through wine, or a script that calls wine) in the Wine
# environment of wine-env.sh, as it is when the command runs: the exported WINEPREFIX if there
# is one, else the build tree's prefix.
# Its output goes through a file of its own, followed onto ours while it runs and no longer
# once it has ended: a Wine process it starts in passing (the desktop's explorer.exe, which
# stays until the last program of the prefix using a window has gone) inherits the output,
# and on the test runner's pipe it would keep the entry waiting for someone else's program.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/cmake/wine-env.sh"
out="$(mktemp "${VEX_RUN_DIR:-${TMPDIR:-/tmp}}/vex-run.XXXXXX")" || exit 1
"$@" <&0 >"$out" 2>&1 &
child=$!
tail -n +1 -s 0.1 --pid="$child" -f "$out" &
follower=$!
finish() {
  wait "$follower"
  rm -f "$out"
  exit "$1"
}
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; finish 124' TERM INT
wait "$child"
finish $?
