#!/usr/bin/env bash
# The package as a host team receives it: packs the staged folder with dist.sh into a scratch
# folder of the build tree, unpacks the zip, checks that it holds what the package promises and
# nothing of the test material, then runs the C sample host from the unpacked package against
# the unpacked module, with the stand-ins put beside it as their note says.
#   check-dist.sh STAGE_DIR BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage="$(cd "$1" && pwd)"
scratch="$(cd "$2" && pwd)/dist-check"
name=VexProcessEnv
failures=0
bad() { echo "dist check: $*" >&2; failures=$((failures + 1)); }

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/unpacked"
VEX_STAGE_DIR="$stage" VEX_DIST_DIR="$scratch/out" bash "$here/cmake/dist.sh" >"$scratch/dist.log" 2>&1 || {
  cat "$scratch/dist.log" >&2
  echo "dist check: dist.sh failed" >&2
  exit 1
}
# Python's own reader: the check needs no unzip tool, and reads the zip as any unzip would.
/usr/bin/python3 -m zipfile -e "$scratch/out/$name.zip" "$scratch/unpacked" || { echo "dist check: the zip does not unpack" >&2; exit 1; }
root="$scratch/unpacked/$name"

want=(VexProcessEnv.dll procenv.exe README.md docs/integration.md
      examples/sample_host.c examples/sample_host.cpp examples/sample_host_c.exe examples/sample_host_cpp.exe
      standins/CertProbe.dll standins/Digestor.dll standins/outbox.dll standins/Taskrun.dll standins/actwatch.dll
      standins/STAND-INS.txt)
for h in "$here"/include/*.h; do want+=("include/$(basename "$h")"); done
have=$(cd "$scratch/unpacked" && find . -type f | sed 's|^\./||' | sort)
expected=$(printf "$name/%s\n" "${want[@]}" | sort)
if [ "$have" != "$expected" ]; then
  bad "the zip's files differ from the package's list (< missing, > not wanted):"
  diff <(echo "$expected") <(echo "$have") | grep '^[<>]' >&2
fi

# The users' README with its version, not the developers' one; the headers and sources as in the tree.
version=$(sed -n 's/^project(VexProcessEnv VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
cmp -s <(sed "s/@VERSION@/$version/" "$here/docs/package-README.md") "$root/README.md" || bad "README.md is not the package's README of version $version"
for f in include/*.h docs/integration.md; do
  for g in "$here"/$f; do
    rel="${g#"$here"/}"
    cmp -s "$g" "$root/$rel" || bad "$rel differs from the tree's"
  done
done
for f in sample_host.c sample_host.cpp; do cmp -s "$here/examples/$f" "$root/examples/$f" || bad "examples/$f differs from the tree's"; done
grep -q "STAND-INS, not part of the product" "$root/standins/STAND-INS.txt" 2>/dev/null || bad "the stand-ins' note does not say what they are"

# Shipped images carry no debug information.
while IFS= read -r img; do
  if i686-w64-mingw32-objdump -h "$img" | grep -q '\.debug_'; then bad "${img#"$root"/} keeps its debug sections"; fi
done < <(find "$root" -type f \( -name '*.dll' -o -name '*.exe' \))

# The C sample run from the package folder as its README says, with the stand-ins beside the
# module: the monitor binds (Init succeeds) and the digest stand-in gives this process's MD5.
cp "$root"/standins/*.dll "$root/"
source "$here/cmake/wine-env.sh"
out=$(cd "$root" && wine examples/sample_host_c.exe VexProcessEnv.dll 2>&1)
code=$?
out="${out//$'\r'/}"
if [ $code -ne 0 ]; then
  bad "the packaged C sample exited with $code"
elif grep -q '^Init returned' <<<"$out"; then
  bad "Init failed with the packaged stand-ins beside the module"
elif ! grep -qE '^md5: +[0-9a-fA-F]{32}$' <<<"$out"; then
  bad "the packaged C sample got no MD5 of itself"
elif ! grep -q 'sample_host_c.exe' <<<"$out"; then
  bad "the packaged C sample's answers do not name it"
fi
[ $failures -eq 0 ] || { printf '%s\n' "$out" >&2; exit 1; }
echo "dist check: $name.zip holds ${#want[@]} files as listed; its C sample runs against its module and stand-ins"
