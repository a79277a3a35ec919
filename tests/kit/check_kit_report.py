#!/usr/bin/env python3
"""The kit's reporter on results made up for it: failures with their messages, skips with and
without reasons, a program that wrote no XML, one that failed only by its exit code, a plain
program, a clean run, a run still going, and messages in UTF-8 mixed with the code page's bytes
and characters XML has no form for; and its runs of programs: exit codes, output, arguments,
time limit, GoogleTest's report in a folder named outside the code page.
usage: check_kit_report.py KIT_REPORT_EXE FIXTURES SCRATCH IDLE_CHILD_EXE GTEST_PROGRAM"""
import glob, os, shutil, subprocess, sys, xml.etree.ElementTree as ET

exe, fixtures, scratch, idle, gtest_program = sys.argv[1:6]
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
expect("summary rows", rows, {"mixed": ["2", "1", "2", "1", "?"], "crashed": ["0", "1", "0", "3", "?"],
                              "exitonly": ["2", "1", "0", "1", "?"], "plainfail": ["0", "1", "0", "2", "?"],
                              "total": ["4", "4", "2"]})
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

# Messages as test programs write them: UTF-8 text, a narrow path in the code page's bytes,
# control characters and U+FFFE that XML cannot hold even as references, and a CDATA end.
# The report must parse as strict UTF-8 XML and keep every character it can.
folder, results = lay_out("bytes", {"bytes": (None, 1, ""), "nolog": (None, 5, "")})
def nonascii_xml(acp):
    return b"""<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="2" failures="1" disabled="0" errors="0" time="0.1" name="AllTests">
  <testsuite name="Paths" tests="2" failures="1" skipped="1" time="0.1">
    <testcase name="Narrow" status="run" result="completed" time="0.1" classname="Paths">
      <failure message="cannot open" type=""><![CDATA[Which is: "C:\\""" + acp + \
        b"""\\x.dll" in \xe6\xa4\x9c\xe8\xa8\xbc\x01\x1b[0m \xef\xbf\xbe ]]]]><![CDATA[> end]]></failure>
    </testcase>
    <testcase name="Skips" status="run" result="skipped" time="0" classname="Paths">
      <skipped message="a.cpp:1&#x0A;Pr\xc3\xbcfung """ + acp + b"""&#x1;"/>
    </testcase>
  </testsuite>
</testsuites>
"""
# The code page decides what a byte of it is: read it from a first summary.
r = run("merge", win(folder), win(results), "bytes")
acp = next((l.split(":")[1].split()[0] for l in r.stdout.splitlines() if l.startswith("ANSI code page")), "1252")
narrow = "\u00e9t\u00e9".encode("cp" + acp, errors="replace")  # "ete" with accents, as the code page writes it
open(os.path.join(results, "bytes.xml"), "wb").write(nonascii_xml(narrow))
open(os.path.join(results, "nolog.log"), "wb").write(b"started in C:\\" + narrow + b"\x07\n")
r = run("merge", win(folder), win(results), "bytes", "nolog")
try:
    report = ET.parse(os.path.join(folder, "validation-report.xml")).getroot()
except ET.ParseError as e:
    faults.append("the report with non-ASCII messages is not well-formed UTF-8 XML: %s" % e)
    report = ET.fromstring("<testsuites/>")
try:
    summary = open(os.path.join(folder, "validation-summary.txt"), encoding="utf-8").read()
except UnicodeDecodeError as e:
    faults.append("the summary with non-ASCII messages is not UTF-8: %s" % e)
    summary = ""
shown = narrow.decode("cp" + acp, errors="replace")
got, _ = cases(report, "bytes")
want_failure = 'Which is: "C:\\%s\\x.dll" in \u691c\u8a3c\ufffd\ufffd[0m \ufffd ]]> end' % shown
expect("a failure's text in mixed bytes", got.get("bytes.Paths.Narrow"), ("failed", want_failure))
expect("a skip's reason in mixed bytes", got.get("bytes.Paths.Skips"), ("skipped", "Pr\u00fcfung %s\ufffd" % shown))
nolog, _ = cases(report, "nolog")
if "started in C:\\%s\ufffd" % shown not in nolog.get("nolog.(program).Exit", ("", ""))[1]:
    faults.append("a program's output in the code page's bytes: %r" % nolog)
for part in (want_failure.replace("\n", "\n      "), "Paths.Skips: Pr\u00fcfung %s\ufffd" % shown, "started in C:\\%s\ufffd" % shown):
    if part not in summary:
        faults.append("the summary lacks %r" % part)

# While the kit runs, the summary shows the programs that ended and waits for the rest.
folder, results = lay_out("running", {"clean": ("clean.xml", 0, ""), "crashed": (None, 3, "")})
os.remove(os.path.join(results, "crashed.exit"))
r = run("progress", win(folder), win(results), "clean", "crashed")
expect("progress's exit", r.returncode, 0)
summary = open(os.path.join(folder, "validation-summary.txt"), encoding="utf-8").read()
for part in ("VexProcessEnv validation: RUNNING, 1 of 2 programs ended", "\ncrashed        (not ended yet)\n",
             "\nFailures: 0\n", "\nModule:            stage\\VexProcessEnv.dll cannot be read\n"):
    if part not in summary:
        faults.append("the summary while running lacks %r: %r" % (part, summary))
if os.path.exists(os.path.join(folder, "validation-report.xml")):
    faults.append("progress wrote a report before the run ended")

# Running a program: its exit code and time, its output, arguments as given, and a limit on its
# time, after which it and what it started end.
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
    lines = open(code_file).read().split() if os.path.exists(code_file) else []
    got_code = lines[0] if lines else None
    got_log = open(log, errors="replace").read() if os.path.exists(log) else ""
    expect(what + ": run's own exit", r.returncode, 0)
    expect(what + ": the exit code written", got_code, want_code)
    if len(lines) != 2 or not 0 <= float(lines[1]) <= took:
        faults.append("%s: the time written is %r, the run took %.1f s" % (what, lines[1:], took))
    for part in want_log:
        if part not in got_log:
            faults.append("%s: the output lacks %r: %r" % (what, part, got_log))
    if took > within:
        faults.append("%s: took %.0f s" % (what, took))
    for f in (log, code_file):
        if os.path.exists(f):
            os.remove(f)

# GoogleTest opens its report by a narrow path: in a folder named outside the code page it
# still lands there, through a place the code page holds, and that place goes again. A report
# left by an earlier run is never taken for this one's.
folder = os.path.join(scratch, "Pr\u00fcfung \u041f\u0440\u043e\u0432\u0435\u0440\u043a\u0430 \u691c\u8a3c")
shutil.rmtree(folder, ignore_errors=True)
os.makedirs(folder)
log, code_file, xml = (os.path.join(folder, "engine." + e) for e in ("log", "exit", "xml"))
temp = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c", "users")
left_before = set(glob.glob(os.path.join(temp, "*", "Temp", "vex-kit-*")))
r = run("run", "60", win(log), win(code_file), "--gtest-xml", win(xml), win(gtest_program), "--gtest_filter=ChainDocument.EmptyChainIsNull")
expect("a report outside the code page: run's own exit", r.returncode, 0)
try:
    got = [tc.get("name") for tc in ET.parse(xml).getroot().iter("testcase")]
except (OSError, ET.ParseError) as e:
    got = "no report (%s); the program's output: %r" % (e, open(log, errors="replace").read() if os.path.exists(log) else "")
expect("a report outside the code page", got, ["EmptyChainIsNull"])
left = set(glob.glob(os.path.join(temp, "*", "Temp", "vex-kit-*"))) - left_before
expect("the runner's own temporary folders left behind", sorted(left), [])
r = run("run", "60", win(log), win(code_file), "--gtest-xml", win(xml), "C:\\windows\\system32\\cmd.exe", "/c", "exit 0")
expect("a program that writes no report: run's own exit", r.returncode, 0)
if os.path.exists(xml):
    faults.append("the report of an earlier run is still there for a program that wrote none")

for f in faults:
    print("kit report check: " + f, file=sys.stderr)
print("kit report check: %s" % ("failed" if faults else "failures, skips, missing results and exit codes reported as they are"))
sys.exit(1 if faults else 0)
