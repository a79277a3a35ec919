#!/usr/bin/env bash
# make reproduce: clones this tree's commit twice, at paths of different lengths, builds the
# package in each with `make dist` (the second with another umask and time zone), and compares
# the package, the symbols zip and the validation kit, and every file in them, byte by byte.
# Prints each zip's verdict with its first difference, then the whole one. Exit status 0 only
# when all three are identical.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs="${JOBS:-4}"
commit="$(git -C "$here" rev-parse HEAD)"
if [ -n "$(git -C "$here" status --porcelain --untracked-files=no)" ]; then
  echo "reproduce: building commit ${commit:0:12}; this tree's uncommitted changes are not in it"
fi
base="$here/build/reproduce"
first="$base/a/VexProcessEnv"
second="$base/second-tree/somewhere/else/vex-source"
rm -rf "$base"

build_clone() {
  local dir="$1" log="$1.log"
  shift
  git clone -q --no-checkout "$here" "$dir"
  git -C "$dir" checkout -q --detach "$commit"
  # The third-party sources as the bootstrap would fetch them.
  mkdir -p "$dir/build"
  cp -a "$here/build/third_party" "$dir/build/"
  echo "reproduce: building ${dir#"$here"/} ($*)"
  if ! (cd "$dir" && env "$@" bash -c 'umask "$UMASK_FOR_BUILD"; make dist JOBS="$0"' "$jobs") >"$log" 2>&1; then
    tail -20 "$log" >&2
    echo "reproduce: make dist failed in $dir (log: $log)" >&2
    exit 2
  fi
}
build_clone "$first" UMASK_FOR_BUILD=022 TZ=UTC
build_clone "$second" UMASK_FOR_BUILD=027 TZ=Asia/Kolkata

# The first difference: which zip, which entry, and where in it.
verdict=0
for zip in VexProcessEnv.zip VexProcessEnv-symbols.zip VexProcessEnv-validation.zip; do
  a="$first/build/dist/$zip" b="$second/build/dist/$zip"
  if [ ! -f "$a" ] || [ ! -f "$b" ]; then
    verdict=1
    echo "reproduce: $zip MISSING from $( [ -f "$a" ] && echo "${second#"$here"/}" || echo "${first#"$here"/}")"
    continue
  fi
  if cmp -s "$a" "$b"; then
    echo "reproduce: $zip IDENTICAL ($(sha256sum <"$a" | cut -c1-16)..., $(stat -c %s "$a") bytes)"
    continue
  fi
  verdict=1
  rm -rf "$base/unzip-a" "$base/unzip-b"
  /usr/bin/python3 -m zipfile -e "$a" "$base/unzip-a"
  /usr/bin/python3 -m zipfile -e "$b" "$base/unzip-b"
  listing=$(diff <(cd "$base/unzip-a" && find . -type f | LC_ALL=C sort) <(cd "$base/unzip-b" && find . -type f | LC_ALL=C sort) || true)
  if [ -n "$listing" ]; then
    echo "reproduce: $zip DIFFERS in its files:"; echo "$listing" | head -5
    continue
  fi
  found=""
  while IFS= read -r f; do
    if ! cmp -s "$base/unzip-a/$f" "$base/unzip-b/$f"; then
      echo "reproduce: $zip DIFFERS first in ${f#./}: $(cmp "$base/unzip-a/$f" "$base/unzip-b/$f" 2>&1 | head -1)"
      found=1
      break
    fi
  done < <(cd "$base/unzip-a" && find . -type f | LC_ALL=C sort)
  [ -n "$found" ] || echo "reproduce: $zip DIFFERS in the zip's own records (same files): $(cmp "$a" "$b" | head -1)"
done
if [ $verdict -eq 0 ]; then
  echo "reproduce: IDENTICAL: commit ${commit:0:12} built at two paths gives the same bytes"
  rm -rf "$base"
else
  echo "reproduce: NOT IDENTICAL (trees kept in ${base#"$here"/})"
fi
exit $verdict
