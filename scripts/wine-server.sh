#!/usr/bin/env bash
# The prefix's wineserver: the one place that starts or stops one (vex_with_server), and how a
# run finds the server that serves its prefix (vex_server_pid, vex_server_alive). Sourced by
# wine-env.sh, whose WINEPREFIX it serves.

# The pid of the wineserver serving this prefix; nothing when none runs. A server works in a
# folder named for its prefix's device and inode (…/server-DEV-INODE), whatever the prefix's
# path was spelt as.
vex_server_pid() {
  local p dir
  dir="$(stat -c '%d %i' "$WINEPREFIX" 2>/dev/null)" || return 1
  dir="$(printf 'server-%x-%x' $dir)"
  for p in $(pgrep wineserver); do
    case "$(readlink "/proc/$p/cwd" 2>/dev/null)" in */"$dir") echo "$p"; return 0 ;; esac
  done
  return 1
}

# Whether the process PID is still running, a zombie (exited, not yet reaped) not counted.
vex_server_alive() {
  local state=""
  read -r _ _ state _ <"/proc/$1/stat" 2>/dev/null || return 1
  [ "$state" != Z ] && [ "$state" != X ]
}

# vex_with_server COMMAND...: runs COMMAND (a program, or a function of the calling script) in
# a subshell with a persistent wineserver serving the prefix, made first if need be. When no
# server runs, it starts one and the prefix's background services with their output detached
# (a service started by a test program would keep that program's output pipe open, and the
# runner would wait on it for ever; their first run is bounded, as in a prefix whose last
# server crashed it has been seen to wait for ever); afterwards, or when the run is stopped,
# it stops that server, and only that one. A server that already ran (someone else's) is used
# and left running. COMMAND sees VEX_SERVER_STARTED: 1 when this call started the server.
# While it runs the function holds the shell's EXIT, INT and TERM traps; it returns COMMAND's
# exit status.
vex_with_server() {
  local started="" code=0
  vex_make_prefix >/dev/null || return 1
  if wineserver -p >/dev/null 2>&1; then
    started="$(vex_server_pid)" || true
    trap '[ "$(vex_server_pid)" = "'"$started"'" ] && wineserver -k >/dev/null 2>&1' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    timeout 60 wine cmd /c exit </dev/null >/dev/null 2>&1 || true
  fi
  (VEX_SERVER_STARTED=$([ -n "$started" ] && echo 1 || echo 0); trap - EXIT INT TERM; "$@") || code=$?
  if [ -n "$started" ]; then
    if [ "$(vex_server_pid)" = "$started" ]; then wineserver -k >/dev/null 2>&1 || true; fi
    trap - EXIT INT TERM
  fi
  return $code
}
