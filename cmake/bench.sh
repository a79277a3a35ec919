#!/usr/bin/env bash
# `make bench`: speed of the digest code, natively and without sanitizers, in build/bench/.
#  1. The module's MD5 against OpenSSL's on the same 256 MiB file in one run, with the ratio.
#  2. The import hash of the largest of Wine's PE32 DLLs against only reading that file.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out="$here/build/bench"
mkdir -p "$out"
cxx="${CXX:-clang++}"
flags=(-std=c++17 -O2 -DNDEBUG -I"$here")
"$cxx" "${flags[@]}" -o "$out/md5_bench" "$here/bench/md5_bench.cpp" "$here/digests/md5.cpp" -lcrypto
"$cxx" "${flags[@]}" -o "$out/imphash_bench" "$here/bench/imphash_bench.cpp" \
  "$here/digests/md5.cpp" "$here/digests/pe_image.cpp" "$here/digests/import_hash.cpp" "$here/digests/import_scan.cpp"

input="$out/md5-input.bin"
[ -f "$input" ] || head -c $((256 << 20)) /dev/urandom > "$input"
echo "== $("$cxx" --version | head -n1); $(openssl version)"
"$out/md5_bench" "$input" "${MD5_ROUNDS:-7}"

image="${BENCH_IMAGE:-$(ls -S /usr/lib/i386-linux-gnu/wine/i386-windows/*.dll | sed -n 1p)}"
"$out/imphash_bench" "$image" "${IMPHASH_ROUNDS:-20}"
