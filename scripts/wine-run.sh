#!/usr/bin/env bash
# Runs a command (a Windows program through wine, or a script that calls wine) in the Wine
# environment of wine-env.sh, as it is when the command runs: the exported WINEPREFIX if there
# is one, else the build tree's prefix.
# Its output goes through a file of its own, followed onto ours while it runs and no longer
# once it has ended: a Wine process it starts in passing (the desktop's explorer.exe, which
# stays until the last program of the prefix using a window has gone) inherits the output,
# and on the test runner's pipe it would keep the entry waiting for someone else's program.
# The prefix's wineserver is noted before the command starts. A Wine program whose server goes
# away ends with exit code 0, as if it had passed, or waits for ever: if the noted server goes
# while the command runs, the command is stopped and the entry fails, saying so.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/scripts/wine-env.sh"
out="$(mktemp "${VEX_RUN_DIR:-${TMPDIR:-/tmp}}/vex-run.XXXXXX")" || exit 1
server="$(vex_server_pid)"
"$@" <&0 >"$out" 2>&1 &
child=$!
tail -n +1 -s 0.1 --pid="$child" -f "$out" &
follower=$!
watcher=""
if [ -n "$server" ]; then
  (
    while kill -0 "$child" 2>/dev/null; do
      vex_server_alive "$server" || { kill -KILL "$child" 2>/dev/null; exit; }
      sleep 1
    done
  ) </dev/null >/dev/null 2>&1 &
  watcher=$!
fi
finish() {
  local code="$1"
  [ -n "$watcher" ] && { kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; }
  wait "$follower"
  rm -f "$out"
  if [ -n "$server" ] && ! vex_server_alive "$server"; then
    echo "wine-run: the wineserver of $WINEPREFIX (pid $server) went away while this entry ran" \
      "(exit code $code): its result does not count" >&2
    code=1
  fi
  exit "$code"
}
trap 'kill -TERM "$child" 2>/dev/null; wait "$child"; finish 124' TERM INT
wait "$child"
finish $?
