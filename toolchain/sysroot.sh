#!/usr/bin/env bash
# This project's own Windows toolchain: Debian's clang-19, lld-19 and llvm-19 with an
# i686-w64-mingw32 sysroot made here from Debian's source packages (mingw-w64 for the headers
# and the C runtime, llvm-toolchain-19 for compiler-rt's builtins, libunwind, libc++abi and
# libc++). Nothing prebuilt is fetched.
#
#   sysroot.sh dir     prints the sysroot's folder (it may not exist yet)
#   sysroot.sh build   makes it unless its stamp is there
#
# The folder is keyed by the two source packages' versions and a hash of this folder, so a
# changed recipe or a new Debian version makes a new sysroot beside the old one. The sources
# are unpacked into a scratch folder beside it and removed afterwards.
#
# What mingw-w64 10 lacks and this recipe supplies:
#  - the load configuration (load_config.c): lld fills the SafeSEH and Control Flow Guard
#    tables from it;
#  - libssp (stack_protector.c): the guard seeded from the system's random source, the failure
#    ends and the *_chk copies of _FORTIFY_SOURCE;
#  - SafeSEH marks: assembly objects and llvm-dlltool's import objects carry no @feat.00 bit 0,
#    so lld refuses /safeseh; coff.py marks those that register no handler and checks it;
#  - llvm-dlltool 19 makes the def files' `X == Y` lines weak aliases, which a runtime defining
#    Y itself takes for its own Y; coff.py makes each a proper import and audits every line.
# And libc++'s hardening checks end the process as a failed stack cookie does
# (assertion_handler.h), not with libc++'s trap.
set -euo pipefail
recipe="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
top="${VEX_TOOLCHAIN_DIR:-/opt/vex-toolchain}"
llvm_major=19
target=i686-w64-mingw32

source_version() {
  # The version apt-get source would fetch: the newest the source lists give.
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -n1
}

key() {
  local llvm mingw hash
  # The runtime's sources match the installed compiler exactly.
  llvm=$(dpkg-query -W -f='${Version}' "clang-$llvm_major" 2>/dev/null || true)
  mingw=$(source_version mingw-w64)
  if [ -z "$llvm" ] || [ -z "$mingw" ]; then
    echo "sysroot: clang-$llvm_major is not installed or the mingw-w64 source package is not listed" >&2
    return 1
  fi
  hash=$(cd "$recipe" && cat $(ls | sort) | sha256sum | cut -c1-12)
  echo "$target-llvm$llvm-mingw$mingw-$hash" | tr '~:' '__'
}

dir() { echo "$top/$(key)"; }

build() {
  local out
  out=$(dir)
  if [ -f "$out/stamp" ]; then
    echo "sysroot: ready ($out)"
    return 0
  fi
  local jobs="${JOBS:-$(nproc)}"
  local llvm_version mingw_version
  llvm_version=$(dpkg-query -W -f='${Version}' "clang-$llvm_major")
  mingw_version=$(source_version mingw-w64)
  echo "sysroot: building $out from llvm-toolchain-$llvm_major $llvm_version and mingw-w64 $mingw_version (a minute or two)"
  local started=$SECONDS
  mkdir -p "$top"
  local work
  work=$(mktemp -d "$top/.work-XXXXXX")
  # The scratch folder goes whatever happens; a half-made sysroot never gets its stamp.
  [ -n "${VEX_KEEP_WORK:-}" ] || trap "rm -rf '$work'" EXIT
  local p="$work/sysroot" log="$work/log"
  mkdir -p "$p/$target" "$work/dl" "$work/src"

  (cd "$work/dl" && apt-get source --download-only -qq "llvm-toolchain-$llvm_major=$llvm_version" \
     "mingw-w64=$mingw_version" >"$log" 2>&1) || { cat "$log" >&2; return 1; }
  # mingw-w64 with Debian's patches; of LLVM only the runtimes' folders (the rest is 2 GB).
  dpkg-source --no-check -x "$work"/dl/mingw-w64_*.dsc "$work/src/mingw" >>"$log" 2>&1
  local llvm_tar llvm_src
  llvm_tar=$(ls "$work"/dl/llvm-toolchain-${llvm_major}_*.orig.tar.*)
  llvm_src=$(basename "$llvm_tar")
  llvm_src="$work/src/${llvm_src%.orig.tar.*}"
  tar -xf "$llvm_tar" -C "$work/src" "${llvm_src##*/}"/{cmake,compiler-rt,libcxx,libcxxabi,libunwind,runtimes,llvm/cmake,llvm/utils/llvm-lit,llvm/utils/lit,third-party/benchmark/cmake}
  mkdir -p "$work/src/llvm-debian"
  tar -xf "$work"/dl/llvm-toolchain-${llvm_major}_*.debian.tar.* -C "$work/src/llvm-debian" debian/copyright
  rm -rf "$work/dl"
  echo "sysroot: sources unpacked ($((SECONDS - started)) s)"

  # clang's own headers beside the builtins this recipe makes (the driver finds the builtins
  # under its resource folder only).
  local res="$p/lib/clang/$llvm_major"
  mkdir -p "$res/lib/windows"
  cp -r "/usr/lib/llvm-$llvm_major/lib/clang/$llvm_major/include" "$res/include"

  local cc="clang-$llvm_major --target=$target --sysroot=$p -resource-dir=$res"
  local cflags="-O2 -mguard=cf -ffile-prefix-map=$work/src=/vex-toolchain"
  local tools="$work/bin"
  mkdir -p "$tools"
  printf '#!/bin/sh\nexec python3 %q dlltool llvm-dlltool-%s "$@"\n' "$recipe/coff.py" "$llvm_major" >"$tools/dlltool"
  chmod +x "$tools/dlltool"
  export VEX_DEF_AUDIT="$p/audit/defs"

  (mkdir -p "$work/b/headers" && cd "$work/b/headers" &&
   "$work/src/mingw/mingw-w64-headers/configure" --host=$target --prefix="$p/$target" &&
   make install) >>"$log" 2>&1 || { tail -n 40 "$log" >&2; return 1; }
  (mkdir -p "$work/b/crt" && cd "$work/b/crt" &&
   "$work/src/mingw/mingw-w64-crt/configure" --host=$target --prefix="$p/$target" \
     --enable-lib32 --disable-lib64 CC="$cc" CFLAGS="$cflags" CCASFLAGS="$cflags" \
     AR="llvm-ar-$llvm_major" RANLIB="llvm-ranlib-$llvm_major" DLLTOOL="$tools/dlltool" &&
   make -j"$jobs" && make install) >>"$log" 2>&1 || { tail -n 40 "$log" >&2; return 1; }
  echo "sysroot: mingw-w64 headers and C runtime ($((SECONDS - started)) s)"

  # What the C runtime lacks, in the libraries the driver links anyway.
  local lib="$p/$target/lib"
  $cc $cflags -c "$recipe/load_config.c" -o "$work/load_config.o"
  "llvm-ar-$llvm_major" rcs "$lib/libmingw32.a" "$work/load_config.o"
  $cc $cflags -c "$recipe/stack_protector.c" -o "$work/stack_protector.o"
  "llvm-ar-$llvm_major" rcs "$lib/libssp.a" "$work/stack_protector.o"
  "llvm-ar-$llvm_major" rcs "$lib/libssp_nonshared.a"

  local cmake_common=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_SYSTEM_NAME=Windows
    -DCMAKE_C_COMPILER="clang-$llvm_major" -DCMAKE_CXX_COMPILER="clang++-$llvm_major"
    -DCMAKE_ASM_COMPILER="clang-$llvm_major"
    -DCMAKE_C_COMPILER_TARGET=$target -DCMAKE_CXX_COMPILER_TARGET=$target -DCMAKE_ASM_COMPILER_TARGET=$target
    -DCMAKE_SYSROOT="$p" -DCMAKE_AR="/usr/bin/llvm-ar-$llvm_major" -DCMAKE_RANLIB="/usr/bin/llvm-ranlib-$llvm_major"
    -DCMAKE_C_FLAGS="$cflags -resource-dir=$res" -DCMAKE_CXX_FLAGS="$cflags -resource-dir=$res"
    -DCMAKE_ASM_FLAGS="$cflags -resource-dir=$res" -DLLVM_ENABLE_PER_TARGET_RUNTIME_DIR=OFF)

  (cmake -S "$llvm_src/compiler-rt/lib/builtins" -B "$work/b/builtins" "${cmake_common[@]}" \
     -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON -DCOMPILER_RT_DEFAULT_TARGET_ONLY=ON \
     -DCOMPILER_RT_OS_DIR=windows -DCMAKE_INSTALL_PREFIX="$res" &&
   cmake --build "$work/b/builtins" -j "$jobs" && cmake --install "$work/b/builtins") >>"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; return 1; }
  echo "sysroot: compiler-rt builtins ($((SECONDS - started)) s)"

  (cmake -S "$llvm_src/runtimes" -B "$work/b/runtimes" "${cmake_common[@]}" \
     -DCMAKE_C_COMPILER_WORKS=ON -DCMAKE_CXX_COMPILER_WORKS=ON \
     -DCMAKE_INSTALL_PREFIX="$p/$target" -DLLVM_ENABLE_RUNTIMES="libunwind;libcxxabi;libcxx" \
     -DLIBUNWIND_ENABLE_SHARED=OFF -DLIBUNWIND_USE_COMPILER_RT=ON \
     -DLIBCXXABI_ENABLE_SHARED=OFF -DLIBCXXABI_USE_COMPILER_RT=ON -DLIBCXXABI_USE_LLVM_UNWINDER=ON \
     -DLIBCXXABI_HAS_WIN32_THREAD_API=ON \
     -DLIBCXX_ENABLE_SHARED=OFF -DLIBCXX_USE_COMPILER_RT=ON -DLIBCXX_HAS_WIN32_THREAD_API=ON \
     -DLIBCXX_ENABLE_STATIC_ABI_LIBRARY=ON -DLIBCXX_CXX_ABI=libcxxabi \
     -DLIBCXX_INCLUDE_BENCHMARKS=OFF -DLIBCXX_INCLUDE_TESTS=OFF -DLIBCXXABI_INCLUDE_TESTS=OFF \
     -DLIBUNWIND_INCLUDE_TESTS=OFF -DLLVM_INCLUDE_TESTS=OFF -DLIBCXX_ENABLE_EXPERIMENTAL_LIBRARY=OFF \
     -DLIBCXX_ASSERTION_HANDLER_FILE="$recipe/assertion_handler.h" &&
   cmake --build "$work/b/runtimes" -j "$jobs" && cmake --install "$work/b/runtimes") >>"$log" 2>&1 ||
    { tail -n 40 "$log" >&2; return 1; }
  echo "sysroot: libunwind, libc++abi, libc++ ($((SECONDS - started)) s)"

  # SafeSEH: mark what registers no handler, then prove no marked object does.
  local objs
  objs=$(find "$p" -name '*.a' -o -name '*.o' | sort)
  python3 "$recipe/coff.py" mark "llvm-ranlib-$llvm_major" $objs >>"$log" || { tail -n 20 "$log" >&2; return 1; }
  python3 "$recipe/coff.py" seh-check $objs | tee "$p/audit/seh-check.txt"
  python3 "$recipe/coff.py" alias-audit "$p/audit/defs" $(find "$lib" -name '*.a' | sort) >"$p/audit/aliases.txt"
  # The runtime's notices, from Debian's copyright files of the two source packages.
  mkdir -p "$p/share/copyright"
  cp "$work/src/mingw/debian/copyright" "$p/share/copyright/mingw-w64"
  cp "$work/src/llvm-debian/debian/copyright" "$p/share/copyright/llvm-toolchain-$llvm_major"
  {
    echo "llvm-toolchain-$llvm_major $llvm_version"
    echo "mingw-w64 $mingw_version"
    echo "recipe $(basename "$out" | sed 's/.*-//')"
    echo "built in $((SECONDS - started)) s on $jobs jobs"
  } >"$p/stamp"
  rm -rf "$out"
  mv "$p" "$out"
  echo "sysroot: ready ($out, $((SECONDS - started)) s)"
}

case "${1:-}" in
  dir) dir ;;
  build) build ;;
  *) echo "usage: $0 dir|build" >&2; exit 2 ;;
esac
