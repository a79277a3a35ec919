#!/usr/bin/env bash
# make demo: a short scene under Wine through procenv, with the staged module and stand-ins.
# One `procenv shell` keeps the module loaded for the whole scene, because the module remembers
# an exited process only while it is loaded.
#   VEX_STAGE_DIR    staged folder (default build/stage)
#   VEX_DEMO_HELPER  the demo's process helper (default build/win32/procenv/vexdemo.exe)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage="${VEX_STAGE_DIR:-$here/build/stage}"
helper="${VEX_DEMO_HELPER:-$here/build/win32/procenv/vexdemo.exe}"
source "$here/scripts/wine-env.sh"

for f in "$stage/procenv.exe" "$stage/VexProcessEnv.dll" "$stage/actwatch.dll" "$helper"; do
  [ -f "$f" ] || { echo "demo: $f is missing; run make demo (it builds first)" >&2; exit 1; }
done

scene() {
  tmp="$(mktemp -d)"
  nodes=()      # demo processes to end at the end
  shell_pid=""
  answer=""     # the last answer's output
  code=0        # the last answer's exit code
  step=0

  say() { step=$((step + 1)); printf '\n== %d. %s\n' "$step" "$*"; }
  note() { printf '   %s\n' "$*"; }
  fail() { printf '\ndemo: %s\n' "$*" >&2; exit 1; }

  finish() {
    set +e
    for p in "${nodes[@]}"; do wine "$helper" end "$p" >/dev/null 2>&1; done
    if [ -n "$shell_pid" ] && kill -0 "$shell_pid" 2>/dev/null; then
      printf 'exit\n' >&"${PROCENV[1]}" 2>/dev/null
      for _ in $(seq 50); do kill -0 "$shell_pid" 2>/dev/null || break; sleep 0.1; done
      kill "$shell_pid" 2>/dev/null
    fi
    rm -rf "$tmp"
  }
  trap finish EXIT

  # ask [-q] LINE: one shell command; prints its answer indented (unless -q) and keeps it in
  # $answer and its exit code in $code.
  ask() {
    local quiet=0
    if [ "$1" = -q ]; then quiet=1; shift; fi
    [ $quiet = 1 ] || printf '   $ procenv %s\n' "$*"
    printf '%s\n' "$*" >&"${PROCENV[1]}"
    answer=""
    local line
    while IFS= read -r -t 60 line <&"${PROCENV[0]}"; do
      line="${line%$'\r'}"
      if [[ "$line" == "procenv: end "* ]]; then
        code="${line#procenv: end }"
        return 0
      fi
      answer+="$line"$'\n'
      [ $quiet = 1 ] || printf '     %s\n' "$line"
    done
    fail "procenv gave no answer to \"$*\""
  }

  field() { awk -v k="$1" '$1 == k { $1 = ""; sub(/^ +/, ""); print; exit }' <<<"$answer"; }

  echo "VexProcessEnv demo: the module and stand-ins from $stage, run by Wine"

  # The tree starts before the module is loaded, so Init's enumeration finds it complete: under
  # Wine a process that is still starting shows a placeholder creation time and no image path,
  # and the monitor may look at a new process in that moment.
  say "Start a tree of three processes: A starts B, B starts C"
  wine "$helper" tree 3 120 >"$tmp/tree.txt" 2>&1 &
  for _ in $(seq 100); do [ "$(grep -c '^node' "$tmp/tree.txt" 2>/dev/null)" -ge 3 ] && break; sleep 0.1; done
  A=$(awk '$1 == "node" && $2 == 3 {print $3}' "$tmp/tree.txt")
  B=$(awk '$1 == "node" && $2 == 2 {print $3}' "$tmp/tree.txt")
  C=$(awk '$1 == "node" && $2 == 1 {print $3}' "$tmp/tree.txt")
  [ -n "$A" ] && [ -n "$B" ] && [ -n "$C" ] || fail "the process tree did not start: $(cat "$tmp/tree.txt")"
  nodes=("$C" "$B" "$A")
  note "A = $A, B = $B, C = $C"

  say "Start procenv as a shell: it loads VexProcessEnv.dll once; Init finds the tree among the running processes and binds the monitor"
  coproc PROCENV { exec wine "$stage/procenv.exe" shell 2>&1; }
  shell_pid=$PROCENV_PID
  ask "uid $C"
  [ "$code" = 0 ] || fail "the module did not start"
  note "(the key of C: its id XOR its creation time, which tells it from any later process with the same id)"

  say "The chain of the deepest process C, as the JSON the host receives: C, then B, then A and above"
  ask "chain $C --wait 10"
  [ "$code" = 0 ] || fail "the module never reported C"

  say "Everything the module keeps about C, with the texts it copied from its parent B"
  ask "detail $C"
  ask -q "uid $B"
  uidB="${answer%%$'\n'*}"
  createdB=$(( uidB ^ B ))

  say "End C's parent B: the monitor reports the exit and the module marks B's record as exited"
  now_ft() { echo $(( $(date +%s%N) / 100 + 116444736000000000 )); }
  endedB=$(now_ft)
  wine "$helper" end "$B" || fail "could not end B"
  nodes=("$C" "$A")
  for _ in $(seq 100); do ask -q "detail $B"; [ "$code" = 1 ] && break; sleep 0.1; done
  ask "detail $B"
  [ "$code" = 1 ] || fail "the module still has B as a live process"

  say "The chain of C still climbs through the exited parent B to A"
  ask "list $C"
  grep -qE "^ *1 +$B " <<<"$answer" && grep -qE "^ *2 +$A " <<<"$answer" || fail "the chain of C does not climb through B to A"

  say "The same chain as JSON for scripts and jq: the module's field names, B with IsLive false and its ExitTime"
  ask "list $C --json"
  grep -q '"IsLive" *: *false' <<<"$answer" || fail "the JSON chain of C does not mark B as exited"

  say "The tree of running processes: B is kept, marked [exited], between A and C"
  ask "tree"

  say "The tree as a Graphviz graph (pipe it to dot -Tsvg to draw it): B dashed, in the box of exited processes"
  ask "tree --dot"
  grep -q 'cluster_exited' <<<"$answer" || fail "the graph does not draw B apart"

  say "Let a new process take B's id $B: Wine hands out freed ids again once enough are free"
  # The monitor may look at the new process while Wine is still starting it, and then reports a
  # placeholder key and no path; such a holder is ended and the id taken once more.
  held=0
  for attempt in 1 2 3; do
    # Its output goes to a file: the new process would hold a pipe open for its whole life.
    wine "$helper" reuse "$B" 60 >"$tmp/reuse.txt" 2>&1 && [ "$(cat "$tmp/reuse.txt")" = "$B" ] || break
    nodes+=("$B")
    ask -q "detail $B --wait 10"
    [ "$code" = 0 ] || fail "the module never reported the new holder of $B"
    uidNew=$(field ProcessUid)
    ask -q "uid $B"
    if [ "$uidNew" = "${answer%%$'\n'*}" ]; then held=1; break; fi
    note "the monitor saw the new process $B while Wine was still starting it; taking the id once more"
    wine "$helper" end "$B" >/dev/null 2>&1 || true
    for _ in $(seq 100); do ask -q "detail $B"; [ "$code" = 1 ] && break; sleep 0.1; done
  done
  if [ $held = 1 ]; then
    note "a new process now runs with id $B"

    say "detail $B without a time finds the process that holds the id now"
    ask "detail $B"

    at=$(( createdB + (endedB - createdB) / 2 ))
    say "detail $B --at a moment while the first B ran finds the old holder, C's exited parent"
    note "(FILETIME $at, $(date -d "@$(( at / 10000000 - 11644473600 ))" '+%F %T'): halfway between B's start and its end)"
    ask "detail $B --at $at"
    [ "$code" = 0 ] || fail "the old holder of $B was not found"
    uidOld=$(field ProcessUid)
    [ "$uidOld" = "$uidB" ] && [ "$uidNew" != "$uidB" ] || fail "the two holders of $B were not told apart"
    note "one id, two processes: key $uidOld then, key $uidNew now"
  else
    say "Wine did not hand out id $B again within 20 s, so the reuse step is skipped"
  fi

  say "The end: the demo's processes are ended and procenv calls Uninit and unloads the module"
  finish
  trap - EXIT
  echo "demo: done"
}
# The prefix's services start before the scene, with their output detached, not later as
# children of a demo process that would hand them its output.
vex_with_server scene
