#!/usr/bin/python3
"""Checks vexdigest against hashlib's MD5 and pefile's import hash on real images.

usage: imphash_agreement.py [--wine] TOOL PATH...
PATH is an image or a folder (its *.dll, *.exe, *.drv, *.sys, *.ocx, not recursive). With --wine
TOOL is a Windows program, run under Wine with Z: paths, and the system DLLs of the prefix it
runs in (WINEPREFIX: PE32 in syswow64, PE32+ in system32) are checked as well.

pefile answers "" both for an image without an import directory and for one whose directory
holds only the terminator; the tool answers "-" for the first and the MD5 of the empty text for
the second. The image itself tells which case applies. A file pefile rejects as a PE image
must get no hash either. Where pefile cannot parse the import directory of an image it
accepts, there is nothing to agree with and the image is listed as unchecked.
"""
import glob
import hashlib
import os
import subprocess
import sys

import pefile

EMPTY_MD5 = hashlib.md5(b"").hexdigest()
IMPORT = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]


def images(paths):
    out = []
    for p in paths:
        if os.path.isdir(p):
            for ext in ("dll", "exe", "drv", "sys", "ocx"):
                out += glob.glob(os.path.join(p, "*." + ext))
        elif os.path.isfile(p):
            out.append(p)
    return sorted(set(os.path.realpath(p) for p in out))


def expected_imphash(path):
    """The import hash the tool should print, or None when pefile gives no verdict."""
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(directories=[IMPORT])
    except pefile.PEFormatError:
        return "-"  # not a PE image at all (the prefix holds 16-bit stubs): no hash either
    h = pe.get_imphash()
    if h:
        return h
    opt = pe.OPTIONAL_HEADER
    if opt.NumberOfRvaAndSizes <= IMPORT or opt.DATA_DIRECTORY[IMPORT].VirtualAddress == 0:
        return "-"
    try:
        first = pe.get_data(opt.DATA_DIRECTORY[IMPORT].VirtualAddress, 20)
    except pefile.PEFormatError:
        return None
    if len(first) == 20 and first[12:16] == b"\0\0\0\0":
        return EMPTY_MD5  # only the terminator
    return None


def run_tool(tool, wine, files):
    """{unix path: (md5, imphash)}, in batches that fit a Windows command line."""
    answers = {}
    batch, length = [], 0
    def flush():
        nonlocal batch, length
        if not batch:
            return
        args = ["Z:" + f.replace("/", "\\") for f in batch] if wine else batch
        cmd = (["wine", tool] if wine else [tool]) + args
        out = subprocess.run(cmd, stdout=subprocess.PIPE, check=False).stdout.decode("latin-1")
        lines = [l for l in out.splitlines() if l.strip()]
        if len(lines) != len(batch):
            sys.exit("the tool printed %d lines for %d files" % (len(lines), len(batch)))
        for f, line in zip(batch, lines):
            md5, imphash, _ = line.split(" ", 2)
            answers[f] = (md5, imphash)
        batch, length = [], 0
    for f in files:
        if length + len(f) + 4 > 24000:
            flush()
        batch.append(f)
        length += len(f) + 4
    flush()
    return answers


def main():
    args = sys.argv[1:]
    wine = bool(args) and args[0] == "--wine"
    if wine:
        args = args[1:]
    if len(args) < (1 if wine else 2):
        sys.exit(__doc__)
    folders = args[1:]
    if wine:
        prefix = os.environ.get("WINEPREFIX")
        if not prefix:
            sys.exit("imphash_agreement: --wine needs WINEPREFIX")
        folders += [os.path.join(prefix, "drive_c", "windows", d) for d in ("syswow64", "system32")]
    tool, files = args[0], images(folders)
    answers = run_tool(tool, wine, files)
    bad, unchecked, hashed = [], [], {"PE32": 0, "PE32+": 0}
    for f in files:
        md5, imphash = answers[f]
        with open(f, "rb") as fh:
            if md5 != hashlib.md5(fh.read()).hexdigest():
                bad.append("%s: MD5 %s" % (f, md5))
        want = expected_imphash(f)
        if want is None:
            unchecked.append(f)
        elif imphash != want:
            bad.append("%s: import hash %s, pefile %s" % (f, imphash, want))
        elif want not in ("-", EMPTY_MD5):
            kind = "PE32+" if pefile.PE(f, fast_load=True).OPTIONAL_HEADER.Magic == 0x20B else "PE32"
            hashed[kind] += 1
    print("%d images: %d PE32 and %d PE32+ with an import hash agree; %d unchecked"
          % (len(files), hashed["PE32"], hashed["PE32+"], len(unchecked)))
    for u in unchecked:
        print("unchecked (pefile has no verdict):", u)
    for b in bad:
        print("DISAGREE", b)
    # A run that compared nothing of a kind proves nothing about it.
    if bad or hashed["PE32"] == 0 or hashed["PE32+"] == 0:
        sys.exit(1)


if __name__ == "__main__":
    main()
