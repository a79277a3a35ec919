#!/usr/bin/env bash
# The validation kit run the way a host team runs it, on one Windows made with Wine: a prefix of
# a given kind, language and zone (made once when it lacks its mark, or fresh), the kit unpacked
# into a given folder of it, run-validation.cmd run there with Wine's cmd, then the run checked
# by check-kit-run.py against that machine. Prints one line of figures; exits 0 only when the
# kit passed and its report and summary say what the machine is.
#   kit-config.sh NAME ZIP PREFIX FOLDER [options]
#     FOLDER       the kit's folder as Windows names it: C:\... (inside the prefix) or Z:\... (any
#                  Unix folder); it is emptied first
#     --arch win32|win64       (default win64)
#     --lang ja_JP|ru_RU|de_DE|...   a UTF-8 locale made with localedef into build/locale
#     --tz ZONE                the zone the machine runs in (default: none, which Wine takes as UTC)
#     --windows win7|win10     the version the prefix reports (default: Wine's own)
#     --fresh                  a new prefix even when one is there
#     --as-it-comes            Wine's settings as it makes a prefix: its debugger on
#     --results DIR            CTest's GoogleTest XML, which the run must agree with
#     --build DIR              the Windows build tree that made the kit (default build/win32)
#     --log FILE               where the run's console output goes (default PREFIX.run.log)
#     --bench DIR              then run-bench.cmd short in the same folder: its report, console
#                              output, exit code and the machine's Windows version go to DIR
#     --bench-only             run-bench.cmd alone, without run-validation.cmd
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
name="$1" zip="$2" prefix="$3" folder="$4"
shift 4
arch=win64 lang="" tz="" windows="" fresh=0 as_it_comes=0 results="" log="$prefix.run.log" build="$here/build/win32" bench="" bench_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch="$2"; shift ;;
    --lang) lang="$2"; shift ;;
    --tz) tz="$2"; shift ;;
    --windows) windows="$2"; shift ;;
    --fresh) fresh=1 ;;
    --as-it-comes) as_it_comes=1 ;;
    --results) results="$2"; shift ;;
    --log) log="$2"; shift ;;
    --build) build="$2"; shift ;;
    --bench) bench="$2"; shift ;;
    --bench-only) bench_only=1 ;;
    *) echo "$name: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
fail() { echo "$name: $*" >&2; exit 1; }

export WINEPREFIX="$prefix"
source "$here/scripts/wine-env.sh"
export WINEARCH="$arch"
[ $as_it_comes = 1 ] && export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -n "$lang" ]; then
  locales="$here/build/locale"
  if [ ! -f "$locales/$lang.UTF-8/LC_CTYPE" ]; then
    mkdir -p "$locales"
    localedef -i "$lang" -f UTF-8 "$locales/$lang.UTF-8" >/dev/null 2>&1 ||
      [ -f "$locales/$lang.UTF-8/LC_CTYPE" ] || fail "localedef cannot make $lang.UTF-8 (Debian's locales package)"
  fi
  # For Wine; this shell itself keeps running in its own locale, without a warning.
  { export LOCPATH="$locales" LANG="$lang.UTF-8" LC_ALL="$lang.UTF-8"; } 2>/dev/null
fi
if [ -n "$tz" ]; then export TZ="$tz"; else unset TZ; fi

# A prefix made with the debugger turned off is not one as Wine makes it.
if [ $fresh = 1 ] || { [ $as_it_comes = 1 ] && [ -f "$prefix/.vex-no-debugger" ]; }; then rm -rf "$prefix"; fi
[ $as_it_comes = 1 ] && export VEX_AS_IT_COMES=1
vex_make_prefix >/dev/null || fail "the prefix $prefix was not made"

# run-validation.cmd in the kit's folder, and its run checked against this machine.
run_validation() {
  started_at=$(date +%s%N)
  (cd "$unix" && wine cmd /c run-validation.cmd) >"$log" 2>&1 </dev/null
  code=$?
  seconds=$(( ($(date +%s%N) - started_at) / 1000000000 ))
  version=$(wine cmd /c ver 2>/dev/null | tr -d '\r' | sed -n 's/.*Windows \([0-9]*\.[0-9]*\).*/\1/p' | head -1)
  case "$windows" in
    win7) [ "$version" = 6.1 ] || fail "the prefix says Windows $version, not 7" ;;
    win10) [ "$version" = 10.0 ] || fail "the prefix says Windows $version, not 10" ;;
  esac
  wine_version=$(wine --version | sed -n 's/^wine-\([^ ]*\).*/\1/p')
  case "$lang" in
    ja_JP) code_page=932 ;;
    ru_RU | uk_UA | bg_BG) code_page=1251 ;;
    *) code_page=1252 ;;
  esac
  /usr/bin/python3 "$here/scripts/check-kit-run.py" "$name" "$unix" "$build/validation-programs.txt" "$code" "$seconds" \
    --folder "$folder" --arch "$arch" --code-page "$code_page" --zone "$tz" --windows "${version:-?}" \
    --wine "$wine_version" --guide "$here/docs/integration.md" ${results:+--results "$results"}
  status=$?
  [ $status = 0 ] || echo "$name: the run's console output is in $log" >&2
}

# The kit unpacked and run under a server of its own prefix, stopped after it if it started it.
run_kit() {
  if [ -n "$windows" ]; then
    wine reg add 'HKCU\Software\Wine' /v Version /d "$windows" /f >/dev/null 2>&1 || fail "cannot set the Windows version"
  fi

  case "$folder" in
    [Cc]:\\*) unix="$prefix/drive_c/$(printf '%s' "${folder:3}" | tr '\\' /)" ;;
    [Zz]:\\*) unix="/$(printf '%s' "${folder:3}" | tr '\\' /)" ;;
    *) fail "the kit's folder must be a C:\\ or Z:\\ path: $folder" ;;
  esac
  rm -rf "$unix" "$unix.unpacking"
  mkdir -p "$unix.unpacking"
  /usr/bin/python3 -m zipfile -e "$zip" "$unix.unpacking" || fail "the zip does not unpack"
  mv "$unix.unpacking"/* "$unix" && rmdir "$unix.unpacking" || fail "cannot move the kit to $unix"

  status=0
  [ $bench_only = 1 ] || run_validation
  if [ -n "$bench" ]; then
    mkdir -p "$bench"
    (cd "$unix" && wine cmd /c run-bench.cmd short) >"$bench/bench.log" 2>&1 </dev/null
    echo $? >"$bench/code"
    cp "$unix/bench-report.txt" "$bench/" 2>/dev/null
    wine cmd /c ver 2>/dev/null | tr -d '\r' | sed -n 's/.*Windows \([0-9.]*\).*/\1/p' | head -1 >"$bench/version"
  fi
  exit $status
}
vex_with_server run_kit
