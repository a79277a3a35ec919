#!/usr/bin/env bash
# The validation kit a host team runs on its own Windows: the staged folder (module, procenv,
# stand-ins, their variants and fixtures), every Windows test program of the build with the
# files it needs beside it, the reporter, and run-validation.cmd; beside them the bench programs
# and run-bench.cmd, which measures the module's figures on the machine; packed as
# VexProcessEnv-validation.zip. The programs come from the build's list of them
# (validation-programs.txt: kind|name|program|files beside it).
#   VEX_STAGE_DIR  the staged folder (default build/stage)
#   VEX_WIN_BUILD  the Windows build tree (default win32 beside the staged folder)
#   VEX_DIST_DIR   where the zip goes (default build/dist)
#   SOURCE_DATE_EPOCH  the time every zip entry carries (default: the commit's time)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage="${VEX_STAGE_DIR:-$here/build/stage}"
build="${VEX_WIN_BUILD:-$(dirname "$stage")/win32}"
out="${VEX_DIST_DIR:-$here/build/dist}"
name=VexProcessEnv-validation
list="$build/validation-programs.txt"

[ -f "$stage/VexProcessEnv.dll" ] || { echo "validation kit: $stage/VexProcessEnv.dll is missing; run make build first" >&2; exit 1; }
stage="$(cd "$stage" && pwd)"  # as the build's list of programs names it
[ -f "$list" ] || { echo "validation kit: $list is missing; run make build first" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
root="$work/$name"
mkdir -p "$root/tests" "$root/tools"
cp -r "$stage" "$root/stage"

gtest=() plain=() names=() missing=0
while IFS='|' read -r kind prog exe files; do
  [ -n "$kind" ] || continue
  [ -f "$exe" ] || { echo "validation kit: $exe is missing; run make build first" >&2; missing=1; continue; }
  case "$kind" in
    tool) cp "$exe" "$root/tools/" ;;
    gtest)
      mkdir -p "$root/tests/$prog"
      cp "$exe" "$root/tests/$prog/"
      IFS=',' read -r -a extra <<<"$files"
      for f in "${extra[@]}"; do
        [ -n "$f" ] || continue
        [ -f "$f" ] || { echo "validation kit: $f is missing; run make build first" >&2; missing=1; continue; }
        cp "$f" "$root/tests/$prog/"
      done
      gtest+=("$prog|$(basename "$exe")"); names+=("$prog") ;;
    plain)
      # The sample hosts are staged; they run from the staged folder against its module.
      rel="${exe#"$stage"/}"
      [ "$rel" != "$exe" ] || { echo "validation kit: $exe is not in the staged folder" >&2; missing=1; continue; }
      plain+=("$prog|${rel//\//\\}"); names+=("$prog") ;;
    *) echo "validation kit: unknown kind $kind in $list" >&2; missing=1 ;;
  esac
done < "$list"
[ $missing -eq 0 ] || exit 1
[ -f "$root/tools/kit_report.exe" ] || { echo "validation kit: kit_report.exe is not in $list" >&2; exit 1; }
# Test programs travel as linked: their debug information is in PDBs, which stay here.

# The bench: the Windows bench programs of the build, their report writer and run-bench.cmd.
bench_programs=(md5_bench imphash_bench digest_cache_bench init_bench idle_child intake_bench tree_bench
                record_memory_bench bench_report)
mkdir -p "$root/bench"
for b in "${bench_programs[@]}"; do
  [ -f "$build/bench/$b.exe" ] || { echo "validation kit: $build/bench/$b.exe is missing; run make build first" >&2; exit 1; }
  cp "$build/bench/$b.exe" "$root/bench/"
done
cat <<'BENCH' | sed 's/$/\r/' > "$root/run-bench.cmd"
@echo off
rem Measures the module's figures on this machine with the kit's bench programs, one after
rem another, and writes bench-report.txt here: the machine, every goal figure of the bench
rem beside its reference from the same run, and what bounds the figures that are short. Takes a
rem few minutes; needs no administrator rights and writes only into this folder. Run it on a
rem machine otherwise quiet. "run-bench.cmd short" runs every program shorter (under a minute).
setlocal
set "KIT=%~dp0"
set "KIT=%KIT:~0,-1%"
if exist "%KIT%\bench-report.txt" del "%KIT%\bench-report.txt"
echo VexProcessEnv bench: measuring; this takes a few minutes.
"%KIT%\bench\bench_report.exe" "%KIT%" %1
set "CODE=%errorlevel%"
echo.
echo The report: %KIT%\bench-report.txt
endlocal & exit /b %CODE%
BENCH

{
  cat <<'HEAD'
@echo off
rem Runs every test program of the VexProcessEnv validation kit, one after another, from this
rem folder; needs no administrator rights and writes only into this folder and %TEMP%.
rem Leaves validation-report.xml (JUnit) and validation-summary.txt here, each program's
rem output and GoogleTest XML in results\, and exits with 0 only when nothing failed.
setlocal
set "KIT=%~dp0"
set "KIT=%KIT:~0,-1%"
set "VEX_STAGE_DIR=%KIT%\stage"
set "RESULTS=%KIT%\results"
rem Seconds a program may take before it and what it started are ended: each takes seconds to
rem a minute, so one past this is stuck, not slow.
set "LIMIT=240"
if exist "%RESULTS%" rmdir /s /q "%RESULTS%"
mkdir "%RESULTS%"
if exist "%KIT%\validation-report.xml" del "%KIT%\validation-report.xml"
if exist "%KIT%\validation-summary.txt" del "%KIT%\validation-summary.txt"
echo VexProcessEnv validation: running the test programs; this takes a few minutes.
HEAD
  echo "set \"PROGRAMS=${names[*]}\""
  echo '"%KIT%\tools\kit_report.exe" progress "%KIT%" "%RESULTS%" %PROGRAMS%'
  for g in "${gtest[@]}"; do echo "call :gtest ${g%%|*} ${g#*|}"; done
  for p in "${plain[@]}"; do echo "call :plain ${p%%|*} ${p#*|}"; done
  cat <<TAIL
echo.
"%KIT%\\tools\\kit_report.exe" merge "%KIT%" "%RESULTS%" %PROGRAMS%
set "CODE=%errorlevel%"
echo.
echo The report: "%KIT%\\validation-summary.txt" and "%KIT%\\validation-report.xml"
endlocal & exit /b %CODE%

rem :gtest NAME PROGRAM   tests\\NAME\\PROGRAM, run in its own folder; the summary follows
:gtest
echo   %~1 ...
pushd "%KIT%\\tests\\%~1"
"%KIT%\\tools\\kit_report.exe" run %LIMIT% "%RESULTS%\\%~1.log" "%RESULTS%\\%~1.exit" --gtest-xml "%RESULTS%\\%~1.xml" "%KIT%\\tests\\%~1\\%~2"
popd
"%KIT%\\tools\\kit_report.exe" progress "%KIT%" "%RESULTS%" %PROGRAMS%
exit /b 0

rem :plain NAME PROGRAM   a program of the staged folder given the staged module
:plain
echo   %~1 ...
pushd "%VEX_STAGE_DIR%"
"%KIT%\\tools\\kit_report.exe" run %LIMIT% "%RESULTS%\\%~1.log" "%RESULTS%\\%~1.exit" "%VEX_STAGE_DIR%\\%~2" "%VEX_STAGE_DIR%\\VexProcessEnv.dll"
popd
"%KIT%\\tools\\kit_report.exe" plain %~1 "%RESULTS%\\%~1.exit" "%RESULTS%\\%~1.log" "%RESULTS%\\%~1.xml"
"%KIT%\\tools\\kit_report.exe" progress "%KIT%" "%RESULTS%" %PROGRAMS%
exit /b 0
TAIL
} | sed 's/$/\r/' > "$root/run-validation.cmd"

# Packed as the package is (entries in a fixed order, fixed modes, the commit's time), so the same
# commit gives the same kit.
epoch="${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 315532800)}"
mkdir -p "$out"
rm -f "$out/$name.zip"
/usr/bin/python3 "$here/scripts/pack-zip.py" "$root" "$out/$name.zip" "$epoch"
echo "validation kit: $out/$name.zip (${#names[@]} test programs; unpack it and run run-validation.cmd)"
