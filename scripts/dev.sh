#!/usr/bin/env bash
# A private build tree for one line of work, so several can build and test side by side:
# build/dev-NAME/ with its own staged folder and its own Wine prefix.
#   scripts/dev.sh NAME build            configure (once) and build
#   scripts/dev.sh NAME test [ctest...]  build, then run the tests under Wine
#   scripts/dev.sh NAME run PROGRAM...   run a Windows program in that prefix
#   scripts/dev.sh NAME native [test]    the native sanitizer build (build/dev-NAME-native)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="$1"; shift
what="${1:-build}"; shift || true
tree="$here/build/dev-$name"
export WINEPREFIX="$tree/wineprefix"
source "$here/scripts/wine-env.sh"
bash "$here/scripts/bootstrap.sh" >/dev/null
configure() {
  [ -f "$tree/win32/build.ninja" ] || cmake -S "$here" -B "$tree/win32" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/i686-mingw.cmake" -DVEX_STAGE_DIR="$tree/stage" >/dev/null
}
case "$what" in
  build) configure; cmake --build "$tree/win32" -j "${JOBS:-4}" ;;
  test)
    configure; cmake --build "$tree/win32" -j "${JOBS:-4}"
    vex_with_server ctest --test-dir "$tree/win32" --output-on-failure "$@" ;;
  run) vex_with_server wine "$@" ;;
  native)
    [ -f "$tree-native/build.ninja" ] || CC=clang-19 CXX=clang++-19 cmake -S "$here" -B "$tree-native" -G Ninja \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEX_NATIVE=ON >/dev/null
    cmake --build "$tree-native" -j "${JOBS:-4}"
    if [ "${1:-}" = test ]; then shift; ctest --test-dir "$tree-native" --output-on-failure "$@"; fi ;;
  *) echo "usage: $0 NAME build|test|run|native" >&2; exit 2 ;;
esac
