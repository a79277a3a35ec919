#!/usr/bin/env bash
# The validation kit proved under Wine: packs it with validation-kit.sh, unpacks it into a fresh
# folder, runs run-validation.cmd there with Wine's cmd as a host team would on Windows, and
# compares its report with the GoogleTest XML the Wine entries of this build wrote: the same
# programs, the same tests passed, failed and skipped, every skip with its reason; the summary
# names the Windows version Wine reports and WOW64; the exit code says whether anything failed.
#   check-validation.sh BUILD_DIR SCRATCH_DIR [STAGE_DIR]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" && pwd)"
scratch="$2"
stage="${3:-$(cd "$build/.." && pwd)/stage}"
name=VexProcessEnv-validation

rm -rf "$scratch"
# A folder name with a space, as under a user's profile on Windows.
mkdir -p "$scratch/out" "$scratch/un packed"
scratch="$(cd "$scratch" && pwd)"
VEX_STAGE_DIR="$stage" VEX_WIN_BUILD="$build" VEX_DIST_DIR="$scratch/out" bash "$here/scripts/validation-kit.sh" \
  >"$scratch/kit.log" 2>&1 || { cat "$scratch/kit.log" >&2; echo "validation check: validation-kit.sh failed" >&2; exit 1; }
/usr/bin/python3 -m zipfile -e "$scratch/out/$name.zip" "$scratch/un packed" || { echo "validation check: the zip does not unpack" >&2; exit 1; }
kit="$scratch/un packed/$name"

source "$here/scripts/wine-env.sh"
# The time text tests expect a zone with daylight saving one hour ahead of UTC; the Wine
# entries run them with this zone too.
(cd "$kit" && TZ=Europe/Berlin vex_with_server wine cmd /c run-validation.cmd) >"$scratch/run.log" 2>&1
code=$?
version=$(vex_with_server wine cmd /c ver 2>/dev/null | tr -d '\r' | sed -n 's/.*Windows \([0-9.]*\).*/\1/p' | head -1)
wineversion=$(wine --version | sed -n 's/^wine-\([^ ]*\).*/\1/p')

/usr/bin/python3 - "$kit" "$build/test-results" "$build/validation-programs.txt" "$code" "$version" "$wineversion" <<'PY'
import glob, os, sys, xml.etree.ElementTree as ET

kit, results, programs_list, code, version, wine_version = sys.argv[1:7]
code = int(code)
faults = []

def cases_of(root, program=None):
    """(suite.name -> (outcome, message)) of a GoogleTest or JUnit document."""
    out = {}
    for suite in root.iter("testsuite"):
        for tc in suite.findall("testcase"):
            if tc.get("status") == "notrun":
                continue
            suite_name = suite.get("name")
            if program is not None:
                suite_name = tc.get("classname", "")[len(program) + 1:]
            key = suite_name + "." + tc.get("name")
            if tc.find("failure") is not None:
                out[key] = ("failed", "")
            elif tc.get("result") == "skipped" or tc.find("skipped") is not None:
                s = tc.find("skipped")
                out[key] = ("skipped", (s.get("message") if s is not None else "") or "")
            else:
                out[key] = ("passed", "")
    return out

expected = []
for line in open(programs_list):
    kind, name = line.strip().split("|")[:2]
    if kind in ("gtest", "plain"):
        expected.append((kind, name))

report_path = os.path.join(kit, "validation-report.xml")
summary_path = os.path.join(kit, "validation-summary.txt")
if not os.path.exists(report_path) or not os.path.exists(summary_path):
    print("validation check: run-validation.cmd left no report or no summary", file=sys.stderr)
    sys.exit(1)
report = ET.parse(report_path).getroot()
suites = {s.get("name"): s for s in report.findall("testsuite")}
if sorted(suites) != sorted(n for _, n in expected):
    faults.append("the report's programs %s are not the build's %s" % (sorted(suites), sorted(n for _, n in expected)))

any_failed = False
rows = []
for kind, name in expected:
    if name not in suites:
        continue
    kit_cases = cases_of(suites[name], name)
    if kind == "gtest":
        # A program whose long tests run as entries of their own left one document per entry.
        path = os.path.join(results, name + ".xml")
        if not os.path.exists(path):
            faults.append("%s: the Wine entry left no XML in %s" % (name, results))
            continue
        ctest_cases = {}
        for part in [path] + sorted(glob.glob(os.path.join(results, glob.escape(name) + "@*.xml"))):
            ctest_cases.update(cases_of(ET.parse(part).getroot()))
    else:
        # CTest's entry ran it as a setup of this one: it passed, or this entry would not run.
        ctest_cases = {name + ".RunsAndChecksItsAnswers": ("passed", "")}
    counts = lambda cs, o: sum(1 for v in cs.values() if v[0] == o)
    row = [name] + [counts(kit_cases, o) for o in ("passed", "failed", "skipped")] + \
          [counts(ctest_cases, o) for o in ("passed", "failed", "skipped")]
    rows.append(row)
    any_failed = any_failed or row[2] > 0
    for key in sorted(set(kit_cases) | set(ctest_cases)):
        a, b = kit_cases.get(key, ("absent", "")), ctest_cases.get(key, ("absent", ""))
        if a[0] != b[0]:
            faults.append("%s %s: %s in the kit, %s in CTest's run" % (name, key, a[0], b[0]))
        if a[0] == "skipped" and (not a[1].strip() or a[1] == "(no reason given)"):
            faults.append("%s %s: skipped without a reason" % (name, key))
    # The reporter's own counts on the suite element agree with its cases.
    s = suites[name]
    if (int(s.get("tests")), int(s.get("failures")), int(s.get("skipped"))) != (len(kit_cases), row[2], row[3]):
        faults.append("%s: the report's counts do not match its cases" % name)

print("%-12s %20s %20s" % ("", "kit p/f/s", "CTest p/f/s"))
for r in rows:
    print("%-12s %20s %20s" % (r[0], "%d/%d/%d" % tuple(r[1:4]), "%d/%d/%d" % tuple(r[4:7])))

if (code == 0) == any_failed:
    faults.append("run-validation.cmd exited with %d although %s failed" % (code, "something" if any_failed else "nothing"))

summary = open(summary_path, encoding="utf-8").read()
lines = {l.split(":", 1)[0].strip(): l.split(":", 1)[1].strip() for l in summary.splitlines() if ":" in l}
if not version or not lines.get("Windows version", "").startswith(version):
    faults.append("the summary's Windows version %r is not Wine's %r" % (lines.get("Windows version"), version))
if not lines.get("WOW64", "").startswith("yes"):
    faults.append("the summary does not say the module runs under WOW64: %r" % lines.get("WOW64"))
if wine_version not in lines.get("Wine", ""):
    faults.append("the summary does not name Wine %s: %r" % (wine_version, lines.get("Wine")))
for key in ("ANSI code page", "Time zone"):
    if not lines.get(key):
        faults.append("the summary has no %s" % key)
for kind, name in expected:
    if not any(l.split()[:1] == [name] for l in summary.splitlines()):
        faults.append("the summary has no line for %s" % name)

for f in faults:
    print("validation check: " + f, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
status=$?
if [ $status -ne 0 ]; then
  echo "--- run-validation.cmd (exit $code):" >&2; cat "$scratch/run.log" >&2
  exit 1
fi
echo "validation check: the kit's report under Wine agrees with CTest's run (exit $code)"

# The kit's bench, short: run-bench.cmd writes bench-report.txt naming this machine, with every
# goal row of `make bench` measured (a figure short of its goal is a figure, not a fault) and
# what bounds the figures that stay short under Wine.
(cd "$kit" && vex_with_server wine cmd /c run-bench.cmd short) >"$scratch/bench.log" 2>&1
bench_code=$?
/usr/bin/python3 - "$kit/bench-report.txt" "$bench_code" "$version" "$wineversion" <<'PY'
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
  echo "--- run-bench.cmd short (exit $bench_code):" >&2; cat "$scratch/bench.log" >&2
  exit 1
fi
echo "bench check: the kit's bench-report.txt names this machine and has every goal row measured"
