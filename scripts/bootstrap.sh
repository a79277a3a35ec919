#!/usr/bin/env bash
# Installs what the build and the tests need, and does nothing when all of it is there.
# Safe to run again; quick on a prepared machine. Before it changes anything on the system it
# says what it is about to change.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
jsoncpp_version=1.9.5

have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

# What is missing.
add_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || add_i386=1
need=()
for p in clang-19 lld-19 llvm-19 libclang-rt-19-dev dpkg-dev xz-utils \
         wine wine64 wine32:i386 cmake make clang googletest python3-pefile \
         osslsigncode openssl zip unzip ninja-build libssl-dev locales; do
  have_pkg "$p" || need+=("$p")
done
# The JsonCpp sources and the Windows toolchain's sysroot come from Debian's source packages:
# the Debian entry must list deb-src.
sources=/etc/apt/sources.list.d/debian.sources
src_missing=0
enable_src=0
if [ ! -f "$build/third_party/jsoncpp-$jsoncpp_version/include/json/json.h" ]; then src_missing=1; fi
if [ -f "$sources" ] && ! grep -q '^Types:.*deb-src' "$sources"; then enable_src=1; fi
update=0
if [ $add_i386 -eq 1 ] || [ ${#need[@]} -gt 0 ] || [ $src_missing -eq 1 ] || [ $enable_src -eq 1 ]; then update=1; fi

# What will change, before any of it does.
if [ $update -eq 1 ]; then
  echo "bootstrap: this machine lacks what the build needs; it will now:"
  [ $add_i386 -eq 1 ] && echo "  - add the i386 architecture to dpkg (dpkg --add-architecture i386), for wine32"
  [ $enable_src -eq 1 ] && echo "  - enable source packages: add deb-src to the first 'Types: deb' line of $sources"
  echo "  - refresh the package lists (apt-get update)"
  [ ${#need[@]} -gt 0 ] && echo "  - install ${need[*]}"
  [ $src_missing -eq 1 ] && echo "  - fetch the JsonCpp $jsoncpp_version source package into $build/third_party"
fi

[ $add_i386 -eq 1 ] && dpkg --add-architecture i386
[ $enable_src -eq 1 ] && sed -i '0,/^Types: deb$/s//Types: deb deb-src/' "$sources"
if [ $update -eq 1 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "bootstrap: installing ${need[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

if [ $src_missing -eq 1 ]; then
  mkdir -p "$build/third_party"
  (cd "$build/third_party" && apt-get source --download-only -qq libjsoncpp >/dev/null 2>&1 || true)
  tarball=$(ls "$build"/third_party/libjsoncpp_${jsoncpp_version}*.orig.tar.* 2>/dev/null | head -n1 || true)
  if [ -z "$tarball" ]; then
    echo "bootstrap: could not fetch the JsonCpp $jsoncpp_version source package" >&2
    exit 1
  fi
  tar -xf "$tarball" -C "$build/third_party"
  test -f "$build/third_party/jsoncpp-$jsoncpp_version/include/json/json.h"
fi
# The Windows toolchain's sysroot, once per machine (toolchain/sysroot.sh says what it is).
if ! sysroot=$(bash "$here/toolchain/sysroot.sh" dir) || [ ! -f "$sysroot/stamp" ]; then
  echo "bootstrap: this machine has no sysroot for the Windows toolchain; it will now build it from Debian's source packages into ${VEX_TOOLCHAIN_DIR:-/opt/vex-toolchain}"
  bash "$here/toolchain/sysroot.sh" build
fi
echo "bootstrap: ready"
