#!/usr/bin/env bash
# The validation kit proved under Wine: packed with validation-kit.sh, then unpacked and run with
# Wine's cmd as a host team would on Windows (kit-config.sh), on three machines side by side:
#  - this build's prefix (64-bit, the zone the Wine entries use), the kit in a folder with a
#    space; its report must also agree case by case with the GoogleTest XML the Wine entries of
#    this build wrote;
#  - a 32-bit Windows west of UTC, the kit in a folder named partly outside its code page;
#  - a Japanese Windows (code page 932) in India's zone, the kit in C:\検証\kit.
# On each, the report and the summary must say what that machine is and nothing may fail. The
# two further prefixes are made once beside this build's, as Wine makes them (its debugger on),
# and kept for the next run. Beside them the kit's bench runs short on a 64-bit Windows of its
# own as Wine makes it, and its report is checked.
#   check-validation.sh BUILD_DIR SCRATCH_DIR [STAGE_DIR]
# VEX_VALIDATION_PART=compare runs only the first machine, =machines the other two and the
# bench, so that CTest starts those, which need no results of its own, beside the other entries.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
scratch="$2"
stage="${3:-$(cd "$build/.." && pwd)/stage}"
name=VexProcessEnv-validation

rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/un packed"
scratch="$(cd "$scratch" && pwd)"
VEX_STAGE_DIR="$stage" VEX_WIN_BUILD="$build" VEX_DIST_DIR="$scratch/out" bash "$here/scripts/validation-kit.sh" \
  >"$scratch/kit.log" 2>&1 || { cat "$scratch/kit.log" >&2; echo "validation check: validation-kit.sh failed" >&2; exit 1; }
zip="$scratch/out/$name.zip"

source "$here/scripts/wine-env.sh"
prefixes="$(dirname "$WINEPREFIX")"
part="${VEX_VALIDATION_PART:-all}"
config() { bash "$here/scripts/kit-config.sh" "$@" --build "$build" >"$scratch/$1.out" 2>&1; }
pids=() names=()
if [ "$part" != compare ]; then
  config win32 "$zip" "$prefixes/wineprefix-win32" 'C:\Prüfung Проверка\kit' --arch win32 --tz America/New_York \
    --as-it-comes --log "$scratch/win32.log" &
  pids+=($!) names+=(win32)
  config ja_JP "$zip" "$prefixes/wineprefix-ja" 'C:\検証\kit' --lang ja_JP --tz Asia/Kolkata --as-it-comes \
    --log "$scratch/ja_JP.log" &
  pids+=($!) names+=(ja_JP)
  config bench "$zip" "$prefixes/wineprefix-bench" 'C:\bench kit' --as-it-comes --bench-only --bench "$scratch/bench" \
    --log "$scratch/bench-kit.log" &
  pids+=($!) names+=(bench)
fi
if [ "$part" != machines ]; then
  config win64 "$zip" "$WINEPREFIX" "Z:$(printf '%s' "$scratch/un packed/kit" | tr / '\\')" --tz Europe/Berlin \
    --results "$build/test-results" --log "$scratch/win64.log" &
  pids+=($!) names+=(win64)
fi
status=0
for p in "${pids[@]}"; do wait "$p" || status=1; done
for n in "${names[@]}"; do cat "$scratch/$n.out"; done
if [ $status -ne 0 ]; then
  echo "validation check: the kit failed on a machine above (its console output is in $scratch)" >&2
  exit 1
fi
echo "validation check: the kit passed on each machine ($part)$([ "$part" = machines ] || echo ", and its report under Wine agrees with CTest's run")"
[ "$part" = compare ] && exit 0

# The kit's bench, short: run-bench.cmd writes bench-report.txt naming this machine, with every
# goal row of `make bench` measured (a figure short of its goal is a figure, not a fault) and
# what bounds the figures that stay short under Wine.
# It ran on a 64-bit machine of its own beside the kit's machines, so WOW64 as here.
bench_code=$(cat "$scratch/bench/code" 2>/dev/null || echo 1)
version=$(cat "$scratch/bench/version" 2>/dev/null)
wineversion=$(wine --version | sed -n 's/^wine-\([^ ]*\).*/\1/p')
/usr/bin/python3 - "$scratch/bench/bench-report.txt" "$bench_code" "$version" "$wineversion" <<'PY'
import re, sys

path, code, version, wine_version = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
faults = []
try:
    text = open(path, encoding="utf-8").read()
except OSError:
    print("bench check: run-bench.cmd left no bench-report.txt", file=sys.stderr)
    sys.exit(1)
if code != 0:
    faults.append("run-bench.cmd exited with %d" % code)
machine = {l.split(":", 1)[0]: l.split(":", 1)[1].strip() for l in text.splitlines() if re.match(r"^[A-Z][\w ]*: ", l)}
for key, pattern in (("Processor", r"\S"), ("Cores", r"^\d+ cores, \d+ logical"), ("Memory", r"^\d+\.\d GiB"),
                     ("Windows version", r"^%s \(build \d+\)$" % re.escape(version)),
                     ("Wine", r"^yes, %s$" % re.escape(wine_version)), ("WOW64", r"^yes")):
    if not re.search(pattern, machine.get(key, "")):
        faults.append("the report's %s line %r is not what this machine says" % (key, machine.get(key)))
rows = {}
for line in text.splitlines():
    cells = [c.strip() for c in line.strip().strip("|").split("|")]
    if line.startswith("| ") and len(cells) == 5 and cells[0] not in ("Figure", "---"):
        rows[cells[0]] = cells
expected = [
    "MD5 against a reference MD5, speed",
    "import hash of a large image against reading it whole",
    "start event whose image was seen before, against one with no image path",
    "Init against the raw enumeration of the same processes",
    "start+exit events a second through the worker, empty paths",
] + ["chain as fixed records by key, 8 deep, %d records" % n for n in (100, 1000, 5000, 20000)] + [
    "8 readers against 1, chain JSON by key (5,000 records)",
    "8 readers against 1, chain JSON by pid (5,000 records)",
    "8 readers against 1, detail by key (5,000 records)",
    "committed bytes per record, 260-character paths and 500-character command lines",
    "committed bytes per record, each its own 260-character path and 500-character command line",
]
for name in expected:
    row = rows.get(name)
    if row is None:
        faults.append("the report has no row %r" % name)
    elif not re.match(r"^\d+(\.\d+)?", row[1]) or row[4] not in ("yes", "no"):
        faults.append("the row %r has no figure: %r" % (name, row))
bounds = {l[2:].split(": ", 1)[0] for l in text.splitlines() if l.startswith("- ")}
for name in expected[2:4] + expected[9:12]:
    if name not in bounds:
        faults.append("the report does not say what bounds %r" % name)
for f in faults:
    print("bench check: " + f, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
if [ $? -ne 0 ]; then
  echo "--- run-bench.cmd short (exit $bench_code):" >&2; cat "$scratch/bench/bench.log" >&2
  exit 1
fi
echo "bench check: the kit's bench-report.txt names this machine and has every goal row measured"
