#!/usr/bin/env bash
# Builds files of wrong uses of the module's locks and expects each build to fail with a
# thread-safety error on each line marked "refused", and on no other line.
#   check-lock-rules.sh BUILD_DIR TARGET SOURCE [TARGET SOURCE]...
set -uo pipefail
build="$1"
shift
bad=0
while [ $# -ge 2 ]; do
  target="$1" source="$2"
  shift 2
  out="$(cmake --build "$build" --target "$target" 2>&1)"
  status=$?
  if [ $status -eq 0 ]; then
    echo "the wrong uses in $source built: the lock rules are not checked" >&2
    bad=1
    continue
  fi
  name="$(basename "$source")"
  want="$(grep -n '// refused' "$source" | cut -d: -f1 | sort -n | tr '\n' ' ')"
  got="$(printf '%s\n' "$out" | grep -E "$name:[0-9]+:[0-9]+: error: .*\[-Werror,-Wthread-safety" |
    sed -E "s/.*$name:([0-9]+):.*/\1/" | sort -nu | tr '\n' ' ')"
  if [ "$want" != "$got" ]; then
    printf '%s\n' "$out"
    echo "$name: expected thread-safety errors on lines: $want" >&2
    echo "$name: got them on lines:                     $got" >&2
    bad=1
    continue
  fi
  echo "$name: refused as expected on lines $want"
done
exit $bad
