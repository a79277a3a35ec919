#!/usr/bin/env bash
# make dist: a zip of the package for a host team. The module, procenv.exe, include/, the
# reference in docs/, the sample hosts in examples/ and the package's own README at the top;
# the stand-ins for the host product's sibling modules in standins/, marked as such.
#   VEX_STAGE_DIR  the staged folder to pack (default build/stage)
#   VEX_DIST_DIR   where the zip goes (default build/dist)
#   SIGN_CERT, SIGN_KEY  a PEM certificate and its key: the module and procenv are signed
#                  (Authenticode, SHA-256) before they are packed; without both, unsigned
#   SOURCE_DATE_EPOCH  the time every zip entry carries (default: the commit's time)
#   VEX_SYSROOT    the toolchain's sysroot, whose stamp and copyright files the notices quote
#                  (default: the one toolchain/sysroot.sh names)
# Beside the zip, VexProcessEnv-symbols.zip is a symbol store as a debugger reads it: each
# image's PDB as NAME.pdb/GUIDAGE/NAME.pdb and each shipped image as NAME/STAMPSIZE/NAME. The
# same commit gives the same bytes at any path.
# Last, the validation kit of validation-kit.sh (VexProcessEnv-validation.zip).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage="${VEX_STAGE_DIR:-$here/build/stage}"
out="${VEX_DIST_DIR:-$here/build/dist}"
name=VexProcessEnv
sign_cert="${SIGN_CERT:-}"
sign_key="${SIGN_KEY:-}"
if [ -n "$sign_cert$sign_key" ] && { [ ! -f "$sign_cert" ] || [ ! -f "$sign_key" ]; }; then
  echo "dist: signing needs both SIGN_CERT and SIGN_KEY, as files (have '$sign_cert' and '$sign_key')" >&2
  exit 1
fi
sysroot="${VEX_SYSROOT:-$(bash "$here/toolchain/sysroot.sh" dir)}"
[ -f "$sysroot/stamp" ] || { echo "dist: no toolchain sysroot at $sysroot; run make build first" >&2; exit 1; }
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 315532800)}"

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

# The images carry no debug information, only a CodeView entry naming their PDB; each PDB,
# staged beside its image, goes into the store under the GUID and age of that entry, so a
# crash report's module id finds it.
store_pdbs() {
  local img rel file key pdb staged
  mkdir -p "$work/$name-symbols"
  while IFS= read -r img; do
    rel="${img#"$root"/}"
    file="$(basename "$img")"
    case "$rel" in
      standins/*) staged="$stage/$file" ;;
      *) staged="$stage/$rel" ;;
    esac
    read -r key pdb < <(/usr/bin/python3 "$here/scripts/codeview-id.py" "$img") || { echo "dist: $rel has no CodeView entry" >&2; exit 1; }
    [ "$pdb" = "${file%.*}.pdb" ] || { echo "dist: $rel names its PDB '$pdb', not ${file%.*}.pdb" >&2; exit 1; }
    [ -f "${staged%.*}.pdb" ] || { echo "dist: ${staged%.*}.pdb is missing" >&2; exit 1; }
    mkdir -p "$work/$name-symbols/$pdb/$key"
    cp "${staged%.*}.pdb" "$work/$name-symbols/$pdb/$key/$pdb"
  done < <(find "$root" -type f \( -iname '*.dll' -o -iname '*.exe' \) | LC_ALL=C sort)
}

# The images as shipped (signed), under their time stamp and size: a debugger that has only a
# crash dump fetches the image from the store by them.
store_images() {
  local img file key
  while IFS= read -r img; do
    file="$(basename "$img")"
    key="$(/usr/bin/python3 "$here/scripts/codeview-id.py" --image "$img")"
    mkdir -p "$work/$name-symbols/$file/$key"
    cp "$img" "$work/$name-symbols/$file/$key/$file"
  done < <(find "$root" -type f \( -iname '*.dll' -o -iname '*.exe' \) | LC_ALL=C sort)
}

# The host team's own signature is the one that counts; this one is for trying it, or for a
# build that signs with the vendor's key. The signing time is the commit's: the same bytes.
sign_images() {
  [ -n "$sign_cert" ] || return 0
  local img
  for img in "$root/VexProcessEnv.dll" "$root/procenv.exe"; do
    osslsigncode sign -certs "$sign_cert" -key "$sign_key" -h sha256 -n "$name" -time "$epoch" \
      -in "$img" -out "$img.signed" >/dev/null || { echo "dist: signing $(basename "$img") failed" >&2; exit 1; }
    mv "$img.signed" "$img"
  done
  echo "dist: signed VexProcessEnv.dll and procenv.exe with $(openssl x509 -noout -subject -in "$sign_cert")"
}

# What the images link statically from the toolchain, with the copyright file of the Debian
# source package each part was built from (the sysroot keeps them, and the versions in its stamp).
write_notices() {
  local notices="$root/THIRD-PARTY-NOTICES.txt" component pkg license files seen=" "
  {
    echo "THIRD-PARTY NOTICES for $name $version"
    echo
    echo "VexProcessEnv.dll, procenv.exe and the other programs of this package link these"
    echo "components statically. Each is named with the Debian source package it was built from,"
    echo "its version and its license; the package's copyright file follows in full below."
    echo
    while IFS='|' read -r component pkg license files; do
      pkg="$(echo $pkg)"
      echo "- $(echo $component)"
      echo "  Debian source package: $pkg $(source_version "$pkg")"
      echo "  License: $(echo $license)"
    done < <(grep -v '^#' "$here/scripts/third-party.txt")
    while IFS='|' read -r component pkg license files; do
      pkg="$(echo $pkg)"
      case "$seen" in *" $pkg "*) continue ;; esac
      seen="$seen$pkg "
      echo
      echo "=============================================================================="
      echo "$pkg $(source_version "$pkg"): debian/copyright"
      echo "=============================================================================="
      cat "$sysroot/share/copyright/$pkg"
    done < <(grep -v '^#' "$here/scripts/third-party.txt")
  } > "$notices"
}
source_version() { awk -v p="$1" '$1 == p {print $2}' "$sysroot/stamp"; }

pack() {
  mkdir -p "$out"
  out="$(cd "$out" && pwd)"
  rm -f "$out/$name.zip" "$out/$name-symbols.zip"
  /usr/bin/python3 "$here/scripts/pack-zip.py" "$root" "$out/$name.zip" "$epoch" README.md THIRD-PARTY-NOTICES.txt
  /usr/bin/python3 "$here/scripts/pack-zip.py" "$work/$name-symbols" "$out/$name-symbols.zip" "$epoch"
}

store_pdbs
sign_images
store_images
write_notices
pack
echo "dist: $out/$name.zip ($count stand-ins in $name/standins/), symbols in $out/$name-symbols.zip"
(cd "$work" && find "$name" -type f | LC_ALL=C sort | sed 's/^/  /')

# The validation kit: the test programs with the staged folder, for a host team's own Windows.
validation_kit() {
  VEX_STAGE_DIR="$stage" VEX_DIST_DIR="$out" bash "$here/scripts/validation-kit.sh"
}
validation_kit
