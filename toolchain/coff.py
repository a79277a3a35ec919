#!/usr/bin/env python3
"""This toolchain's checks of the runtime's objects and import libraries.

  coff.py dlltool LLVM-DLLTOOL ARGS...   import library from a def file (the C runtime's build
                                         calls this as its dlltool), aliases made safe, marked
  coff.py mark LLVM-RANLIB FILE...       marks objects that register no handler for SafeSEH
  coff.py seh-check FILE...              every object marked for SafeSEH registers no handler
  coff.py alias-audit DEFDIR LIB...      every `X == Y` line of the def files used, as imported

Why: llvm-dlltool 19 makes `X == Y` (Y also exported by the same def) a weak alias of the
import symbol of Y. A static runtime that defines Y itself (the C runtime's own fwprintf
wrapping the DLL's) then takes X for its own Y, and a wrapper that calls X calls itself. Each
such line is rewritten `X EXPORTAS Y`: X becomes a proper import of the DLL's export Y.
/safeseh refuses objects without @feat.00 bit 0: the runtime's assembly and llvm-dlltool's
import objects. Those that register no handler (no fs:0 write, no .sxdata) are marked here;
seh-check then proves that no marked object writes the handler chain at fs:0.
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

I386 = 0x14C
SC_WEAK_EXTERNAL = 105
SCN_CNT_CODE = 0x20
SCN_MEM_EXECUTE = 0x20000000
NAME_TYPES = {0: "ordinal", 1: "name", 2: "noprefix", 3: "undecorate", 4: "exportas"}


def archive_members(data):
    """(name, offset of the member's bytes, size) for each member of an ar archive."""
    if not data.startswith(b"!<arch>\n"):
        return [("", 0, len(data))]
    out = []
    pos = 8
    longnames = b""
    while pos + 60 <= len(data):
        header = data[pos:pos + 60]
        name = header[:16].decode("latin-1").rstrip()
        size = int(header[48:58].decode().strip())
        start = pos + 60
        if name == "//":
            longnames = data[start:start + size]
        elif name not in ("/", "/SYM64/"):
            if name.startswith("/") and name[1:].isdigit():
                off = int(name[1:])
                end = longnames.find(b"\n", off)
                name = longnames[off:end].decode("latin-1").rstrip("/")
            else:
                name = name.rstrip("/")
            out.append((name, start, size))
        pos = start + size + (size & 1)
    return out


def short_import(data):
    """(symbol, dll, name type, export name) of a short import member, or None."""
    if len(data) < 20:
        return None
    sig1, sig2, _ver, machine, _ts, size, _hint, bits = struct.unpack_from("<HHHHIIHH", data)
    if sig1 != 0 or sig2 != 0xFFFF:
        return None
    strings = data[20:20 + size].split(b"\0")
    symbol, dll = strings[0].decode(), strings[1].decode()
    kind = NAME_TYPES.get((bits >> 2) & 7, "?")
    if kind == "exportas":
        export = strings[2].decode()
    elif kind == "ordinal":
        export = ""
    else:
        export = symbol
        if kind in ("noprefix", "undecorate") and export[:1] in "?@_":
            export = export[1:]
        if kind == "undecorate":
            export = export.split("@")[0]
    return symbol, dll, kind, export


class Coff:
    """The parts of an i386 COFF object these checks read."""

    def __init__(self, data):
        (self.machine, nsec, _ts, self.symptr, self.nsyms, optsize, _ch) = struct.unpack_from("<HHIIIHH", data)
        self.data = data
        self.sections = []
        base = 20 + optsize
        for i in range(nsec):
            name = data[base + 40 * i: base + 40 * i + 8].rstrip(b"\0").decode("latin-1")
            size, raw = struct.unpack_from("<II", data, base + 40 * i + 16)
            flags = struct.unpack_from("<I", data, base + 40 * i + 36)[0]
            self.sections.append((name, raw, size, flags))
        self.strtab = self.symptr + 18 * self.nsyms

    def symbols(self):
        """(index, name, value, section, storage class, aux count, offset of the record)."""
        i = 0
        while i < self.nsyms:
            off = self.symptr + 18 * i
            raw = self.data[off:off + 8]
            if raw[:4] == b"\0\0\0\0":
                soff = struct.unpack_from("<I", raw, 4)[0]
                end = self.data.find(b"\0", self.strtab + soff)
                name = self.data[self.strtab + soff:end].decode("latin-1")
            else:
                name = raw.rstrip(b"\0").decode("latin-1")
            value, section, _type, sclass, naux = struct.unpack_from("<IhHBB", self.data, off + 8)
            yield i, name, value, section, sclass, naux, off
            i += 1 + naux

    def feat00(self):
        """(value, offset of the record) of @feat.00, or (None, None)."""
        for _i, name, value, _sec, _sc, _n, off in self.symbols():
            if name == "@feat.00":
                return value, off
        return None, None

    def weak_aliases(self):
        """{alias: target} of the object's weak externals."""
        names = {i: name for i, name, *_ in self.symbols()}
        out = {}
        for i, name, _v, _s, sclass, naux, off in self.symbols():
            if sclass == SC_WEAK_EXTERNAL and naux:
                out[name] = names.get(struct.unpack_from("<I", self.data, off + 18)[0], "?")
        return out

    def code(self):
        for name, raw, size, flags in self.sections:
            if flags & (SCN_CNT_CODE | SCN_MEM_EXECUTE) and raw:
                yield name, self.data[raw:raw + size]

    def has_section(self, wanted):
        return any(name == wanted for name, *_ in self.sections)


# Writes of a 32-bit operand to fs:[0] (disp32 0): mov from a register or an immediate,
# pop, xchg, and mov from eax by absolute address.
FS0_WRITE = re.compile(rb"\x64(?:\xA3\0\0\0\0|[\x89\x87][\x05\x0D\x15\x1D\x25\x2D\x35\x3D]\0\0\0\0|\xC7\x05\0\0\0\0|\x8F\x05\0\0\0\0)")


def writes_fs0(obj):
    return any(FS0_WRITE.search(body) for _name, body in obj.code())


def objects(path):
    """(label, member offset, member bytes, Coff or None) for each member of an archive or object."""
    with open(path, "rb") as f:
        data = f.read()
    for name, start, size in archive_members(data):
        blob = data[start:start + size]
        obj = None
        if len(blob) >= 20 and struct.unpack_from("<H", blob)[0] == I386:
            obj = Coff(blob)
        yield f"{path}({name})" if name else path, start, blob, obj


def with_feat00(blob, obj):
    """The object with @feat.00 bit 0 set: in place when it carries the symbol, else with the
    symbol added after the last one (the string table moves up; it must be the file's end)."""
    value, off = obj.feat00()
    if value is not None:
        return blob[:off + 8] + struct.pack("<I", value | 1) + blob[off + 12:]
    for _name, raw, size, _flags in obj.sections:
        if raw and raw >= obj.strtab:
            raise ValueError("section data after the symbol table")
    record = b"@feat.00" + struct.pack("<IhHBB", 1, -1, 0, 3, 0)
    out = bytearray(blob[:obj.strtab]) + record + blob[obj.strtab:]
    struct.pack_into("<I", out, 12, obj.nsyms + 1)
    return bytes(out)


def write_archive(path, members, ranlib):
    """A GNU archive of (name, bytes), in order, with the index llvm-ranlib writes."""
    names = b""
    headers = []
    for name, _blob in members:
        raw = name.encode("latin-1") + b"/"
        if len(raw) > 16:
            headers.append(b"/%d" % len(names))
            names += raw + b"\n"
        else:
            headers.append(raw)
    out = bytearray(b"!<arch>\n")

    def add(field, blob):
        out.extend(field.ljust(16) + b"0".ljust(12) + b"0".ljust(6) + b"0".ljust(6) + b"644".ljust(8)
                   + str(len(blob)).encode().ljust(10) + b"`\n")
        out.extend(blob)
        if len(blob) & 1:
            out.extend(b"\n")

    if names:
        add(b"//", names)
    for field, (_name, blob) in zip(headers, members):
        add(field, blob)
    with open(path + ".new", "wb") as f:
        f.write(out)
    subprocess.check_call([ranlib, path + ".new"])
    os.replace(path + ".new", path)


def mark(paths, ranlib="llvm-ranlib"):
    """Marks for SafeSEH (@feat.00 bit 0) every i386 object that lacks the mark: the runtime's
    assembly and llvm-dlltool's import objects. Each must first show that it registers no
    handler: no write to fs:0 and no .sxdata. Returns (marked, refused labels)."""
    marked, refused = 0, []
    for path in paths:
        members, changed = [], False
        for label, _start, blob, obj in objects(path):
            name = label[len(path) + 1:-1] if label != path else os.path.basename(path)
            if obj is not None:
                value, _off = obj.feat00()
                if value is None or not value & 1:
                    if writes_fs0(obj) or obj.has_section(".sxdata"):
                        refused.append(label)
                    else:
                        blob = with_feat00(blob, obj)
                        marked += 1
                        changed = True
            members.append((name, blob))
        if not changed:
            continue
        with open(path, "rb") as f:
            is_archive = f.read(8) == b"!<arch>\n"
        if is_archive:
            write_archive(path, members, ranlib)
        else:
            with open(path, "wb") as f:
                f.write(members[0][1])
    return marked, refused


def seh_check(paths):
    """Fails when an object is marked as registering no handler but writes fs:0 without
    registering its handlers in .sxdata; counts the objects of each kind."""
    counts = {"marked": 0, "unmarked": 0, "fs0 writes with .sxdata": 0}
    bad = []
    for path in paths:
        for label, _start, _blob, obj in objects(path):
            if obj is None:
                continue
            value, _off = obj.feat00()
            is_marked = value is not None and value & 1
            counts["marked" if is_marked else "unmarked"] += 1
            if writes_fs0(obj):
                if obj.has_section(".sxdata"):
                    counts["fs0 writes with .sxdata"] += 1
                elif is_marked:
                    bad.append(label)
    for label in bad:
        print(f"seh-check: {label} is marked for SafeSEH but writes the handler chain at fs:0 "
              "without listing its handler in .sxdata", file=sys.stderr)
    unmarked = counts["unmarked"]
    print(f"seh-check: {counts['marked']} objects marked, {unmarked} unmarked, "
          f"{counts['fs0 writes with .sxdata']} registering handlers listed in .sxdata, {len(bad)} wrong")
    return not bad


def alias_lines(def_text):
    """(X, Y) of each `X == Y` line of a def file."""
    out = []
    for line in def_text.splitlines():
        line = line.split(";")[0].strip()
        m = re.match(r"^(\S+)\s*==\s*(\S+)", line)
        if m:
            out.append((m.group(1), m.group(2)))
    return out


def dlltool(tool, args):
    """llvm-dlltool with each weak-alias line of its def file rewritten as an import by name,
    the def file it was given is kept for the audit."""
    args = list(args)
    def_index = next((i + 1 for i, a in enumerate(args) if a in ("-d", "--input-def")), None)
    lib_index = next((i + 1 for i, a in enumerate(args) if a in ("-l", "--output-lib")), None)
    if def_index is None or lib_index is None:
        return subprocess.call([tool] + args)
    def_path, lib_path = args[def_index], args[lib_index]
    with open(def_path, encoding="latin-1") as f:
        text = f.read()
    with tempfile.TemporaryDirectory() as tmp:
        first = os.path.join(tmp, "first.a")
        trial = list(args)
        trial[lib_index] = first
        rc = subprocess.call([tool] + trial)
        if rc != 0:
            return rc
        weak = set()
        for _label, _s, _b, obj in objects(first):
            if obj is not None:
                weak.update(obj.weak_aliases())
        if weak:
            lines = []
            for line in text.splitlines():
                m = re.match(r"^(\s*)(\S+)\s*==\s*(\S+)(.*)$", line)
                if m and ("_" + m.group(2) in weak or m.group(2) in weak):
                    line = f"{m.group(1)}{m.group(2)} EXPORTAS {m.group(3)}"
                lines.append(line)
            fixed = os.path.join(tmp, os.path.basename(def_path))
            with open(fixed, "w", encoding="latin-1") as f:
                f.write("\n".join(lines) + "\n")
            args[def_index] = fixed
        rc = subprocess.call([tool] + args)
    if rc != 0:
        return rc
    audit_dir = os.environ.get("VEX_DEF_AUDIT")
    if audit_dir and alias_lines(text):
        os.makedirs(audit_dir, exist_ok=True)
        shutil.copyfile(def_path, os.path.join(audit_dir, os.path.basename(lib_path) + ".def"))
    return 0


def alias_audit(def_dir, libs):
    """Every `X == Y` line of the def files kept by dlltool(), with how the library made from
    each imports X: a short import naming the DLL's export Y passes; a weak alias, or another
    export, fails."""
    by_lib = {}
    for lib in libs:
        imports, weak = {}, {}
        for _label, _s, blob, obj in objects(lib):
            if obj is not None:
                weak.update(obj.weak_aliases())
                continue
            imp = short_import(blob)
            if imp:
                imports.setdefault(imp[0], imp[1:])
        by_lib[os.path.basename(lib)] = (imports, weak)
    ok = True
    rows = 0
    for def_name in sorted(os.listdir(def_dir)):
        made = def_name[:-len(".def")]
        # The C runtime's build merges libX_def.a into libX.a.
        lib = next((n for n in (made, made.replace("_def.a", ".a")) if n in by_lib), None)
        with open(os.path.join(def_dir, def_name), encoding="latin-1") as f:
            lines = alias_lines(f.read())
        for x, y in lines:
            rows += 1
            sym = "_" + x
            if lib is None:
                verdict = "library not installed"
            else:
                imports, weak = by_lib[lib]
                if sym in weak:
                    verdict = f"FAIL weak alias of {weak[sym]}"
                    ok = False
                elif sym in imports:
                    dll, kind, export = imports[sym]
                    if export.split("@")[0] == y.split("@")[0]:
                        verdict = f"import of {dll}!{export} ({kind})"
                    else:
                        verdict = f"FAIL import of {dll}!{export}, not {y}"
                        ok = False
                else:
                    verdict = "FAIL not imported"
                    ok = False
            print(f"{lib or made}\t{x} == {y}\t{verdict}")
    print(f"alias-audit: {rows} alias lines, {'each imported by the DLL name it gives' if ok else 'FAILED'}",
          file=sys.stderr)
    return ok


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    cmd = argv[1]
    if cmd == "dlltool":
        return dlltool(argv[2], argv[3:])
    if cmd == "mark":
        marked, refused = mark(argv[3:], argv[2])
        for label in refused:
            print(f"mark: {label} registers an exception handler (fs:0 or .sxdata): not marked",
                  file=sys.stderr)
        print(f"mark: {marked} objects marked as registering no handler")
        return 1 if refused else 0
    if cmd == "seh-check":
        return 0 if seh_check(argv[2:]) else 1
    if cmd == "alias-audit":
        return 0 if alias_audit(argv[2], argv[3:]) else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
