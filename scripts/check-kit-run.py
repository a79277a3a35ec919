#!/usr/bin/env python3
"""Checks one run of the validation kit against what the machine it ran on is and what the build
made: the report is well-formed UTF-8 XML holding the build's programs, its counts agree with its
cases, every skip has a reason the integration guide lists, the exit code says whether anything
failed; the summary is UTF-8 and names the module's version and build id, the kit's folder, the
Windows version, WOW64, the code page and the zone's offset the machine has. With --results, the
run must also agree case by case with the GoogleTest XML of CTest's Wine entries. Prints one line
of figures; exits 0 only when nothing failed and nothing disagreed.
usage: check-kit-run.py NAME KIT_DIR PROGRAMS_LIST EXIT_CODE SECONDS --folder WINDOWS_PATH
       --arch win32|win64 --code-page N --zone TZ|'' --windows VERSION --wine VERSION
       --guide INTEGRATION_MD [--results DIR]"""
import argparse, datetime, glob, os, re, subprocess, sys, xml.etree.ElementTree as ET
import zoneinfo

import pefile

ap = argparse.ArgumentParser()
for a in ("name", "kit", "programs", "code", "seconds"):
    ap.add_argument(a)
for a in ("--folder", "--arch", "--code-page", "--zone", "--windows", "--wine", "--guide"):
    ap.add_argument(a, required=True)
ap.add_argument("--results")
args = ap.parse_args()
code = int(args.code)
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
                out[key] = ("failed", tc.find("failure").text or "")
            elif tc.get("result") == "skipped" or tc.find("skipped") is not None:
                s = tc.find("skipped")
                out[key] = ("skipped", (s.get("message") if s is not None else "") or "")
            else:
                out[key] = ("passed", "")
    return out


expected = []
for line in open(args.programs):
    kind, name = line.strip().split("|")[:2]
    if kind in ("gtest", "plain"):
        expected.append((kind, name))

report_path = os.path.join(args.kit, "validation-report.xml")
summary_path = os.path.join(args.kit, "validation-summary.txt")
if not os.path.exists(report_path) or not os.path.exists(summary_path):
    print("%s: run-validation.cmd left no report or no summary" % args.name, file=sys.stderr)
    sys.exit(1)
try:
    # ElementTree takes the declared encoding at its word: bytes that are not UTF-8 fail here.
    report = ET.parse(report_path).getroot()
except ET.ParseError as e:
    print("%s: validation-report.xml is not well-formed: %s" % (args.name, e), file=sys.stderr)
    sys.exit(1)
try:
    summary = open(summary_path, encoding="utf-8").read()
except UnicodeDecodeError as e:
    print("%s: validation-summary.txt is not UTF-8: %s" % (args.name, e), file=sys.stderr)
    sys.exit(1)

suites = {s.get("name"): s for s in report.findall("testsuite")}
if sorted(suites) != sorted(n for _, n in expected):
    faults.append("the report's programs %s are not the build's %s" % (sorted(suites), sorted(n for _, n in expected)))

# The tests the integration guide says may skip: its table of program, test, where, why.
guide = open(args.guide, encoding="utf-8").read()
section = guide[guide.find("**Skips to expect"):guide.find("Any other skip")]
documented = set()
for row in section.splitlines():
    cells = [c.strip() for c in row.strip().strip("|").split("|")]
    if len(cells) == 4 and re.fullmatch(r"`[a-z_0-9]+`", cells[0]):
        documented.add(cells[0].strip("`") + " " + cells[1].strip("`"))
if not documented:
    faults.append("the integration guide has no table of the skips to expect")

totals = [0, 0, 0]
any_failed = False
rows = []
for kind, name in expected:
    if name not in suites:
        continue
    kit_cases = cases_of(suites[name], name)
    counts = [sum(1 for v in kit_cases.values() if v[0] == o) for o in ("passed", "failed", "skipped")]
    totals = [a + b for a, b in zip(totals, counts)]
    any_failed = any_failed or counts[1] > 0
    s = suites[name]
    if (int(s.get("tests")), int(s.get("failures")), int(s.get("skipped"))) != (len(kit_cases), counts[1], counts[2]):
        faults.append("%s: the report's counts do not match its cases" % name)
    for key, (outcome, message) in sorted(kit_cases.items()):
        if outcome == "failed":
            faults.append("%s %s failed: %s" % (name, key, message.strip().replace("\n", " | ")[:300]))
        if outcome == "skipped":
            if not message.strip() or message == "(no reason given)":
                faults.append("%s %s: skipped without a reason" % (name, key))
            if name + " " + key not in documented:
                faults.append("%s %s: skipped (%s), and the integration guide does not list it" % (name, key, message))
    if args.results is None:
        continue
    if kind == "gtest":
        # A program whose long tests run as entries of their own left one document per entry.
        path = os.path.join(args.results, name + ".xml")
        if not os.path.exists(path):
            faults.append("%s: the Wine entry left no XML in %s" % (name, args.results))
            continue
        ctest_cases = {}
        for part in [path] + sorted(glob.glob(os.path.join(args.results, glob.escape(name) + "@*.xml"))):
            ctest_cases.update(cases_of(ET.parse(part).getroot()))
    else:
        # CTest's entry ran it as a setup of this one: it passed, or this entry would not run.
        ctest_cases = {name + ".RunsAndChecksItsAnswers": ("passed", "")}
    for key in sorted(set(kit_cases) | set(ctest_cases)):
        a, b = kit_cases.get(key, ("absent", ""))[0], ctest_cases.get(key, ("absent", ""))[0]
        if a != b:
            faults.append("%s %s: %s in the kit, %s in CTest's run" % (name, key, a, b))

ran = {name + " " + key for _, name in expected if name in suites for key in cases_of(suites[name], name)}
for stale in sorted(documented - ran):
    faults.append("the integration guide lists %s among the skips, and no program has that test" % stale)

if (code == 0) == any_failed:
    faults.append("run-validation.cmd exited with %d although %s failed" % (code, "something" if any_failed else "nothing"))

lines = {l.split(":", 1)[0].strip(): l.split(":", 1)[1].strip() for l in summary.splitlines() if ":" in l}
def expect_line(key, ok, want):
    if not ok(lines.get(key, "")):
        faults.append("the summary's %s is %r, expected %s" % (key, lines.get(key), want))

module = os.path.join(args.kit, "stage", "VexProcessEnv.dll")
fixed = pefile.PE(module, fast_load=True)
fixed.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
fixed = fixed.VS_FIXEDFILEINFO[0]
version = "%d.%d.%d.%d" % (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
build_id = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "codeview-id.py"), module],
                          capture_output=True, text=True).stdout.split()[:1]
build_id = build_id[0] if build_id else ""
expect_line("Module", lambda v: v == "VexProcessEnv.dll %s, build id %s" % (version, build_id), "version %s, build id %s" % (version, build_id))
expect_line("Kit folder", lambda v: v == args.folder, repr(args.folder))
expect_line("Windows version", lambda v: v.startswith(args.windows + "."), "Windows %s" % args.windows)
expect_line("Wine", lambda v: args.wine in v, "Wine %s" % args.wine)
expect_line("WOW64", lambda v: v.startswith("no" if args.arch == "win32" else "yes"), args.arch)
expect_line("ANSI code page", lambda v: v.split()[:1] == [args.code_page], "code page %s" % args.code_page)
offset = datetime.datetime.now(zoneinfo.ZoneInfo(args.zone or "UTC")).utcoffset()
minutes = int(offset.total_seconds()) // 60
want_offset = "UTC%s%02d:%02d" % ("-" if minutes < 0 else "+", abs(minutes) // 60, abs(minutes) % 60)
expect_line("Time zone", lambda v: (want_offset + " now") in v, want_offset)
for kind, name in expected:
    if not any(l.split()[:1] == [name] for l in summary.splitlines()):
        faults.append("the summary has no line for %s" % name)
if not summary.startswith("VexProcessEnv validation: " + ("FAILED" if any_failed else "PASSED")):
    faults.append("the summary's verdict: %r" % summary.splitlines()[0])

print("%-20s passed %4d  failed %3d  skipped %2d  %5.0f s  exit %d%s" % (
    args.name, totals[0], totals[1], totals[2], float(args.seconds), code, "" if not faults else "  (%d faults)" % len(faults)))
for f in faults:
    print("%s: %s" % (args.name, f), file=sys.stderr)
sys.exit(1 if faults else 0)
