#!/usr/bin/env python3
"""Packs a folder into a zip that depends on nothing but its files' contents: entries in
byte order of their paths, every date the given time (UTC), fixed modes, no extra fields.
   pack-zip.py FOLDER ZIP EPOCH [FIRST...]
FOLDER's own name is the top of the zip; FIRST names files (relative to FOLDER) that come
before all others, in the order given."""
import os
import sys
import time
import zipfile


def main():
    folder, out, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
    first = sys.argv[4:]
    top = os.path.basename(os.path.normpath(folder))
    # The zip format's dates start in 1980.
    stamp = time.gmtime(max(epoch, 315532800))[:6]
    dirs, files = [], []
    for base, subdirs, names in os.walk(folder):
        rel = os.path.relpath(base, folder)
        rel = "" if rel == "." else rel.replace(os.sep, "/") + "/"
        dirs.append(rel)
        files.extend(rel + n for n in names)
    files.sort(key=lambda p: p.encode())
    files = [f for f in first if f in files] + [f for f in files if f not in first]
    tmp = out + ".part"
    with zipfile.ZipFile(tmp, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for d in sorted(dirs, key=lambda p: p.encode()):
            info = zipfile.ZipInfo(f"{top}/{d}", stamp)
            info.create_system = 3
            info.external_attr = (0o40755 << 16) | 0x10
            z.writestr(info, b"")
        for f in files:
            info = zipfile.ZipInfo(f"{top}/{f}", stamp)
            info.create_system = 3
            info.external_attr = 0o100644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(folder, f), "rb") as src:
                z.writestr(info, src.read(), compresslevel=6)
    os.replace(tmp, out)


if __name__ == "__main__":
    main()
