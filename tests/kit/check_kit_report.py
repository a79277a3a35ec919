#!/usr/bin/env python3
"""The kit's reporter on results made up for it: failures with their messages, skips with and
without reasons, a program that wrote no XML, one that failed only by its exit code, a plain
program, and a clean run; and its runs of programs: exit codes, output, arguments, time limit. usage: check_kit_report.py KIT_REPORT_EXE FIXTURES SCRATCH IDLE_CHILD_EXE"""
import os, shutil, subprocess, sys, xml.etree.ElementTree as ET

exe, fixtures, scratch, idle = sys.argv[1:5]
faults = []

def win(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")

def lay_out(name, programs):
    """programs: name -> (xml fixture or None, exit code or None, log text)."""
    folder = os.path.join(scratch, name)
    shutil.rmtree(folder, ignore_errors=True)
    results = os.path.join(folder, "results")
    os.makedirs(results)
    for prog, (xml, code, log) in programs.items():
        if xml:
            shutil.copy(os.path.join(fixtures, xml), os.path.join(results, prog + ".xml"))
        if code is not None:
            open(os.path.join(results, prog + ".exit"), "w").write("%d \r\n" % code)
        open(os.path.join(results, prog + ".log"), "w").write(log)
    return folder, results

def run(*args):
    return subprocess.run(["wine", exe] + list(args), capture_output=True, text=True, errors="replace")

def cases(report, program):
    suite = [s for s in report.findall("testsuite") if s.get("name") == program]
    if len(suite) != 1:
        faults.append("%s: %d suites in the report" % (program, len(suite)))
        return {}, None
    out = {}
    for tc in suite[0].findall("testcase"):
        f, s = tc.find("failure"), tc.find("skipped")
        out[tc.get("classname") + "." + tc.get("name")] = \
            ("failed", f.text or "") if f is not None else ("skipped", s.get("message")) if s is not None else ("passed", "")
    return out, suite[0]

def expect(what, got, want):
    if got != want:
        faults.append("%s: got %r, expected %r" % (what, got, want))

# A failing run.
folder, results = lay_out("failing", {
    "mixed": ("mixed.xml", 1, ""),
    "crashed": (None, 3, "started\nboom line\n"),
    "exitonly": ("clean.xml", 1, ""),
    "plainfail": (None, None, "Init returned 5\n"),
})
open(os.path.join(results, "plainfail.exit"), "w").write("2\r\n")
r = run("plain", "plainfail", win(os.path.join(results, "plainfail.exit")), win(os.path.join(results, "plainfail.log")),
        win(os.path.join(results, "plainfail.xml")))
expect("plain's own exit", r.returncode, 0)
r = run("merge", win(folder), win(results), "mixed", "crashed", "exitonly", "plainfail")
expect("merge's exit with failures", r.returncode, 1)
report = ET.parse(os.path.join(folder, "validation-report.xml")).getroot()
expect("the document's counts", (report.get("tests"), report.get("failures"), report.get("skipped")), ("10", "4", "2"))

mixed, suite = cases(report, "mixed")
expect("mixed: the cases", sorted(mixed), ["mixed.Other.Umlaut\u00e4", "mixed.Suite.Fails", "mixed.Suite.Passes",
                                           "mixed.Suite.SkipsSilently", "mixed.Suite.SkipsWithAReason"])
if suite is not None:
    expect("mixed: the suite's counts", (suite.get("tests"), suite.get("failures"), suite.get("skipped")), ("5", "1", "2"))
message = mixed.get("mixed.Suite.Fails", ("", ""))[1]
for part in ("Expected equality of these values:\n  <a> & b ]]> end", "second failure"):
    if part not in message:
        faults.append("mixed: the failure's text lacks %r: %r" % (part, message))
expect("mixed: a skip's reason", mixed.get("mixed.Suite.SkipsWithAReason"), ("skipped", "no such thing here"))
expect("mixed: a skip without one", mixed.get("mixed.Suite.SkipsSilently"), ("skipped", "(no reason given)"))

crashed, _ = cases(report, "crashed")
outcome, text = crashed.get("crashed.(program).Exit", ("absent", ""))
expect("crashed: its one case", (list(crashed), outcome), (["crashed.(program).Exit"], "failed"))
if "exit code 3" not in text or "boom line" not in text:
    faults.append("crashed: the failure does not give the exit code and the output: %r" % text)

exitonly, _ = cases(report, "exitonly")
expect("exitonly: passed cases kept", [k for k, v in exitonly.items() if v[0] == "passed"], ["exitonly.Clean.One", "exitonly.Clean.Two"])
if "exited with code 1" not in exitonly.get("exitonly.(program).Exit", ("", ""))[1]:
    faults.append("exitonly: an exit code without a failed test is not a failure: %r" % exitonly)

plain, _ = cases(report, "plainfail")
outcome, text = plain.get("plainfail.plainfail.RunsAndChecksItsAnswers", ("absent", ""))
if outcome != "failed" or "exited with code 2" not in text or "Init returned 5" not in text:
    faults.append("plainfail: %r" % plain)

summary = open(os.path.join(folder, "validation-summary.txt"), encoding="utf-8").read()
table = summary[summary.find("\nprogram "):summary.find("\nFailures:")].splitlines()[2:]
rows = {l.split()[0]: l.split()[1:] for l in table if l.strip()}
expect("summary rows", rows, {"mixed": ["2", "1", "2", "1"], "crashed": ["0", "1", "0", "3"], "exitonly": ["2", "1", "0", "1"],
                              "plainfail": ["0", "1", "0", "2"], "total": ["4", "4", "2"]})
for part in ("VexProcessEnv validation: FAILED", "  mixed  Suite.Fails\n", "      second failure\n",
             "  mixed  Suite.SkipsWithAReason: no such thing here\n", "Failures: 4\n", "Skips: 2\n"):
    if part not in summary:
        faults.append("the summary lacks %r" % part)
if r.stdout.replace("\r\n", "\n") != summary:
    faults.append("merge did not print the summary it wrote")

# A clean run, and a program missing from the results altogether.
folder, results = lay_out("clean", {"clean": ("clean.xml", 0, "")})
r = run("merge", win(folder), win(results), "clean")
expect("merge's exit when nothing failed", r.returncode, 0)
summary = open(os.path.join(folder, "validation-summary.txt"), encoding="utf-8").read()
if not summary.startswith("VexProcessEnv validation: PASSED"):
    faults.append("a clean run's summary: %r" % summary[:80])
r = run("merge", win(folder), win(results), "clean", "absent")
expect("merge's exit with a program that left nothing", r.returncode, 1)
report = ET.parse(os.path.join(folder, "validation-report.xml")).getroot()
absent, _ = cases(report, "absent")
if "no test results" not in absent.get("absent.(program).Exit", ("", ""))[1]:
    faults.append("absent: %r" % absent)
r = run("merge")
expect("merge without its folders", r.returncode, 2)

# Running a program: its exit code, its output, arguments as given, and a limit on its time.
import time
folder = os.path.join(scratch, "run")
shutil.rmtree(folder, ignore_errors=True)
os.makedirs(folder)
log, code_file = os.path.join(folder, "p.log"), os.path.join(folder, "p.exit")
cmd = "C:\\windows\\system32\\cmd.exe"
for what, limit, program, want_code, want_log, within in [
        ("exit code and output", 60, [cmd, "/c", "echo out& echo err 1>&2& exit 7"], "7", ["out", "err"], 30),
        ("an argument with spaces and quotes", 60, [cmd, "/c", "echo", 'a "b c"'], "0", ['"a \\"b c\\""'], 30),
        ("a program that does not exist", 60, [win(os.path.join(folder, "none.exe"))], "1", ["did not start"], 30),
        ("a program past its limit", 1, [win(idle)], "258",
         ["ended after 1 s"], 15)]:
    started = time.monotonic()
    r = run("run", str(limit), win(log), win(code_file), *program)
    took = time.monotonic() - started
    got_code = open(code_file).read().strip() if os.path.exists(code_file) else None
    got_log = open(log, errors="replace").read() if os.path.exists(log) else ""
    expect(what + ": run's own exit", r.returncode, 0)
    expect(what + ": the exit code written", got_code, want_code)
    for part in want_log:
        if part not in got_log:
            faults.append("%s: the output lacks %r: %r" % (what, part, got_log))
    if took > within:
        faults.append("%s: took %.0f s" % (what, took))
    for f in (log, code_file):
        if os.path.exists(f):
            os.remove(f)

for f in faults:
    print("kit report check: " + f, file=sys.stderr)
print("kit report check: %s" % ("failed" if faults else "failures, skips, missing results and exit codes reported as they are"))
sys.exit(1 if faults else 0)
