#!/usr/bin/env bash
# Installs what the build and the tests need, and does nothing when all of it is there.
# Safe to run again; quick on a prepared machine.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
jsoncpp_version=1.9.5

need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
  updated=0
fi
for p in g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-i686-dev \
         wine wine64 wine32:i386 cmake make clang googletest python3-pefile \
         osslsigncode openssl zip libclang-rt-14-dev ninja-build libssl-dev; do
  have_pkg "$p" || need+=("$p")
done

# The JsonCpp sources come from Debian's source package: the Debian entry must list deb-src.
sources=/etc/apt/sources.list.d/debian.sources
src_missing=0
if [ ! -f "$build/third_party/jsoncpp-$jsoncpp_version/include/json/json.h" ]; then
  if [ -f "$sources" ] && ! grep -q '^Types:.*deb-src' "$sources"; then
    sed -i '0,/^Types: deb$/s//Types: deb deb-src/' "$sources"
  fi
  src_missing=1
fi

if [ ${#need[@]} -gt 0 ] || [ $src_missing -eq 1 ] || [ "${updated:-1}" = 0 ]; then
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
echo "bootstrap: ready"
