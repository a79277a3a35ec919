#!/usr/bin/env bash
# make dist: a zip of the package for a host team. The module, procenv.exe, include/, the
# reference in docs/, the sample hosts in examples/ and the package's own README at the top;
# the stand-ins for the host product's sibling modules in standins/, marked as such.
#   VEX_STAGE_DIR  the staged folder to pack (default build/stage)
#   VEX_DIST_DIR   where the zip goes (default build/dist)
# Beside it, the validation kit of validation-kit.sh (VexProcessEnv-validation.zip).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage="${VEX_STAGE_DIR:-$here/build/stage}"
out="${VEX_DIST_DIR:-$here/build/dist}"
name=VexProcessEnv

for f in VexProcessEnv.dll procenv.exe examples/sample_host_c.exe examples/sample_host_cpp.exe; do
  [ -f "$stage/$f" ] || { echo "dist: $stage/$f is missing; run make build first" >&2; exit 1; }
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/$name"
mkdir -p "$root/include" "$root/docs" "$root/examples" "$root/standins"
cp "$stage/VexProcessEnv.dll" "$stage/procenv.exe" "$root/"
cp "$here"/include/*.h "$root/include/"
cp "$here/docs/integration.md" "$root/docs/"
cp "$here/examples/sample_host.c" "$here/examples/sample_host.cpp" "$stage/examples/"*.exe "$root/examples/"
# The package's README is the host team's, not the developers' one of this tree.
version=$(sed -n 's/^project(VexProcessEnv VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
sed "s/@VERSION@/$version/" "$here/docs/package-README.md" > "$root/README.md"

# Stand-ins are the other modules staged beside the module; test variants and fixtures stay out.
count=0
for f in "$stage"/*.dll; do
  [ "$(basename "$f")" = VexProcessEnv.dll ] && continue
  cp "$f" "$root/standins/"
  count=$((count + 1))
done
cat > "$root/standins/STAND-INS.txt" <<'NOTE'
These DLLs are STAND-INS, not part of the product.

They take the place of the host product's sibling modules (CertProbe.dll, Digestor.dll,
outbox.dll, Taskrun.dll, actwatch.dll) so that VexProcessEnv.dll can be run and tested without
the host product. They meet only what the module passes to and expects from each sibling.
A real deployment uses the host product's own modules, in the folder of VexProcessEnv.dll.

To try the module with them, copy them beside VexProcessEnv.dll and procenv.exe:
    procenv tree
NOTE

# The build keeps debug information for the tests; the package ships without it.
find "$root" -type f \( -iname '*.dll' -o -iname '*.exe' \) -exec i686-w64-mingw32-strip --strip-debug {} +

mkdir -p "$out"
out="$(cd "$out" && pwd)"  # zip runs in the scratch folder
rm -f "$out/$name.zip"
(cd "$work" && zip -q -r -X "$out/$name.zip" "$name")
echo "dist: $out/$name.zip ($count stand-ins in $name/standins/)"
(cd "$work" && find "$name" -type f | sort | sed 's/^/  /')

# The validation kit: the test programs with the staged folder, for a host team's own Windows.
validation_kit() {
  VEX_STAGE_DIR="$stage" VEX_DIST_DIR="$out" bash "$here/cmake/validation-kit.sh"
}
validation_kit
