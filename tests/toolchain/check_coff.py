#!/usr/bin/env python3
"""The toolchain recipe's object checks (toolchain/coff.py) against small fixtures made here
with the Windows compiler: an object that writes the handler chain is never marked and fails
the check once marked by hand; one that lists its handler in .sxdata passes; plain assembly is
marked; and a def file's `X == Y` line whose Y is exported too becomes an import of Y, which
the audit passes, while the weak alias llvm-dlltool makes of it fails the audit.
  check_coff.py SYSROOT"""
import os
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "..", "toolchain"))
import coff  # noqa: E402

sysroot = sys.argv[1]
failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print(f"toolchain check: {what}", file=sys.stderr)


def compile_c(path, text, out):
    with open(path, "w") as f:
        f.write(text)
    # A section per function, as the build compiles (vex.cmake).
    subprocess.check_call(["clang-19", "--target=i686-w64-mingw32", f"--sysroot={sysroot}", "-O1", "-ffunction-sections",
                           "-c", path, "-o", out])


def compile_asm(path, text, out):
    with open(path, "w") as f:
        f.write(text)
    subprocess.check_call(["clang-19", "--target=i686-w64-mingw32", "-c", path, "-o", out])


def feat(path):
    return next(o for *_x, o in coff.objects(path) if o is not None).feat00()[0]


with tempfile.TemporaryDirectory() as tmp:
    p = lambda name: os.path.join(tmp, name)
    # An assembly object registering a handler at fs:0, as a hand-written frame would.
    compile_asm(p("registers.s"), ".text\n.globl _f\n_f:\n  movl %esp, %fs:0\n  ret\n", p("registers.o"))
    compile_asm(p("plain.s"), ".text\n.globl _g\n_g:\n  movl %fs:0, %eax\n  ret\n", p("plain.o"))
    compile_c(p("listed.c"),
              "int __cdecl handler(void*a,void*b,void*c,void*d){return 1;}\n"
              "__asm__(\".safeseh _handler\");\n"
              "void arm(void*r){__asm__ volatile(\"movl %0, %%fs:0\"::\"r\"(r):\"memory\");}\n", p("listed.o"))
    subprocess.check_call(["llvm-ar-19", "rcs", p("lib.a"), p("registers.o"), p("plain.o")])

    cases = [("registers.o", True), ("plain.o", False), ("listed.o", False)]  # (object, refused)
    for name, refused in cases:
        marked, refusals = coff.mark([p(name)], "llvm-ranlib-19")
        check(bool(refusals) == refused, f"{name}: mark refused {refusals}, expected refused={refused}")
    check(feat(p("registers.o")) is None, "the object writing fs:0 got a mark")
    check(feat(p("plain.o")) == 1, "the plain assembly object was not marked")
    check(coff.writes_fs0(coff.Coff(open(p("listed.o"), "rb").read())) and feat(p("listed.o")) == 1,
          "the fixture listing its handler does not write fs:0 as marked code")
    check(coff.seh_check([p("registers.o"), p("plain.o"), p("listed.o")]), "seh-check failed on correct objects")

    # Marked by hand, the registering object is what the check must catch, inside an archive too.
    with open(p("registers.o"), "rb") as f:
        blob = f.read()
    obj = coff.Coff(blob)
    with open(p("forced.o"), "wb") as f:
        f.write(coff.with_feat00(blob, obj))
    check(feat(p("forced.o")) == 1, "with_feat00 did not add the mark")
    check(not coff.seh_check([p("forced.o")]), "seh-check passed a marked object that writes fs:0")
    marked, refusals = coff.mark([p("lib.a")], "llvm-ranlib-19")
    check(marked == 1 and len(refusals) == 1, f"archive: {marked} marked, refused {refusals}")
    names = [label for label, _s, _b, o in coff.objects(p("lib.a")) if o is not None]
    check(len(names) == 2, f"the rewritten archive holds {names}")
    listing = subprocess.run(["llvm-nm-19", p("lib.a")], capture_output=True, text=True)
    check(listing.returncode == 0 and "_g" in listing.stdout, "the rewritten archive does not list its symbols")

    # Aliases: Y exported too makes llvm-dlltool write a weak alias; the wrapper an import of Y.
    with open(p("demo.def"), "w") as f:
        f.write("LIBRARY demo.dll\nEXPORTS\nfwprintf\n__ms_fwprintf == fwprintf\n_time32 == time\n")
    os.environ["VEX_DEF_AUDIT"] = p("defs")
    check(coff.dlltool("llvm-dlltool-19", ["-m", "i386", "-k", "-d", p("demo.def"), "-l", p("libdemo.a")]) == 0,
          "the dlltool wrapper failed")
    check(coff.alias_audit(p("defs"), [p("libdemo.a")]), "the audit failed the wrapper's library")
    subprocess.check_call(["llvm-dlltool-19", "-m", "i386", "-k", "-d", p("demo.def"), "-l", p("libdemo.a")])
    check(not coff.alias_audit(p("defs"), [p("libdemo.a")]), "the audit passed llvm-dlltool's weak alias")

sys.exit(1 if failures else 0)
