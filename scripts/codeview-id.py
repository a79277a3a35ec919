#!/usr/bin/env python3
"""Prints the symbol-store keys of a PE image.
  codeview-id.py IMAGE          its PDB's key: the GUID and age of its CodeView (RSDS) debug
                                entry, 32 upper-case hex digits of the GUID in its textual order
                                and the age in hex; then the PDB's name as the entry gives it
  codeview-id.py --image IMAGE  the image's own key: its link time stamp as 8 hex digits and
                                its SizeOfImage in hex
Exits 1 when the image has no CodeView entry."""
import struct
import sys

import pefile


def main():
    if sys.argv[1] == "--image":
        pe = pefile.PE(sys.argv[2], fast_load=True)
        print(f"{pe.FILE_HEADER.TimeDateStamp:08X}{pe.OPTIONAL_HEADER.SizeOfImage:x}")
        return 0
    pe = pefile.PE(sys.argv[1], fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DEBUG"]])
    data = pe.__data__
    for entry in getattr(pe, "DIRECTORY_ENTRY_DEBUG", []):
        d = entry.struct
        if d.Type != 2 or d.SizeOfData < 24:  # IMAGE_DEBUG_TYPE_CODEVIEW
            continue
        raw = data[d.PointerToRawData:d.PointerToRawData + d.SizeOfData]
        if raw[:4] != b"RSDS":
            continue
        d1, d2, d3, d4, age = struct.unpack("<IHH8sI", raw[4:24])
        pdb = raw[24:].split(b"\0")[0].decode("utf-8", "replace")
        print(f"{d1:08X}{d2:04X}{d3:04X}{d4.hex().upper()}{age:X} {pdb}")
        return 0
    print(f"{sys.argv[1]}: no CodeView entry", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
