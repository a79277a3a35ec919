#!/usr/bin/env python3
"""Every name the host-facing header declares has its entry in the integration reference.

Usage: check-reference.py HEADER REFERENCE. A name counts as documented when the reference
holds it in backticks. Prints each missing name and exits 1 if there is any."""
import re
import sys

header = open(sys.argv[1], encoding="utf-8").read()
reference = open(sys.argv[2], encoding="utf-8").read()
code = re.sub(r"/\*.*?\*/", "", header, flags=re.S)

names = set()
names.update(re.findall(r"^#define\s+(\w+)", code, flags=re.M))
names.update(re.findall(r"static const GUID (\w+)", code))
names.update(re.findall(r"\bstruct (\w+)", code))
names.update(re.findall(r"\(STD\w*CALLTYPE\s*\*\s*(\w+)\)", code))  # C slots and export types
names.update(re.findall(r"STDMETHODCALLTYPE (\w+)\(", code))  # C++ methods
for body in re.findall(r"typedef struct \w+ \{(.*?)\}", code, flags=re.S):
    names.update(re.findall(r"^\s*\w+ (\w+)(?:\[\d+\])?;", body, flags=re.M))
names.discard("IUnknown")

documented = set(re.findall(r"`([^`]+)`", reference))
words = set()
for d in documented:
    words.update(re.findall(r"\w+", d))
missing = sorted(n for n in names if n not in words)
for n in missing:
    print(f"{sys.argv[2]}: no entry for `{n}` of {sys.argv[1]}")
print(f"{len(names)} declarations, {len(missing)} without an entry")
sys.exit(1 if missing else 0)
