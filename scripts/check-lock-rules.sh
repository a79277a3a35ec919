#!/usr/bin/env bash
# Builds a file of wrong uses of the tree lock and expects the build to fail with a
# thread-safety error on each line marked "refused", and on no other line.
#   check-lock-rules.sh BUILD_DIR TARGET SOURCE
set -uo pipefail
build="$1" target="$2" source="$3"
out="$(cmake --build "$build" --target "$target" 2>&1)"
status=$?
if [ $status -eq 0 ]; then
  echo "the wrong uses in $source built: the lock rules are not checked" >&2
  exit 1
fi
name="$(basename "$source")"
want="$(grep -n '// refused' "$source" | cut -d: -f1 | sort -n | tr '\n' ' ')"
got="$(printf '%s\n' "$out" | grep -E "$name:[0-9]+:[0-9]+: error: .*\[-Werror,-Wthread-safety" |
  sed -E "s/.*$name:([0-9]+):.*/\1/" | sort -nu | tr '\n' ' ')"
if [ "$want" != "$got" ]; then
  printf '%s\n' "$out"
  echo "expected thread-safety errors on lines: $want" >&2
  echo "got them on lines:                     $got" >&2
  exit 1
fi
echo "refused as expected on lines $want"
