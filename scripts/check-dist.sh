#!/usr/bin/env bash
# The package as a host team receives it: packs the staged folder with dist.sh into a scratch
# folder of the build tree, unpacks the zip, checks that it holds what the package promises and
# nothing of the test material, then runs the C sample host from the unpacked package against
# the unpacked module, with the stand-ins put beside it as their note says. It signs with a
# throwaway certificate, and checks what a release review would: each image's protections, its
# PDB and its own copy in the symbol store, offsets turned into function, file and line as
# docs/integration.md says, the third-party notices against the link maps, and the signature.
#   check-dist.sh STAGE_DIR BUILD_DIR
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
stage="$(cd "$1" && pwd)"
scratch="$(cd "$2" && pwd)/dist-check"
name=VexProcessEnv
failures=0
bad() { echo "dist check: $*" >&2; failures=$((failures + 1)); }

maps="$(cd "$2" && pwd)/maps"
rm -rf "$scratch"
mkdir -p "$scratch/out" "$scratch/unpacked" "$scratch/symbols"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=VexProcessEnv throwaway test signer" \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >/dev/null 2>&1 || { echo "dist check: no throwaway certificate" >&2; exit 1; }
SIGN_CERT="$scratch/cert.pem" SIGN_KEY="$scratch/key.pem" VEX_STAGE_DIR="$stage" VEX_DIST_DIR="$scratch/out" \
  bash "$here/scripts/dist.sh" >"$scratch/dist.log" 2>&1 || {
  cat "$scratch/dist.log" >&2
  echo "dist check: dist.sh failed" >&2
  exit 1
}
# Python's own reader: the check needs no unzip tool, and reads the zip as any unzip would.
/usr/bin/python3 -m zipfile -e "$scratch/out/$name.zip" "$scratch/unpacked" || { echo "dist check: the zip does not unpack" >&2; exit 1; }
/usr/bin/python3 -m zipfile -e "$scratch/out/$name-symbols.zip" "$scratch/symbols" || { echo "dist check: the symbols zip does not unpack" >&2; exit 1; }
root="$scratch/unpacked/$name"
symbols="$scratch/symbols/$name-symbols"

want=(VexProcessEnv.dll procenv.exe README.md THIRD-PARTY-NOTICES.txt docs/integration.md
      examples/sample_host.c examples/sample_host.cpp examples/sample_host_c.exe examples/sample_host_cpp.exe
      standins/CertProbe.dll standins/Digestor.dll standins/outbox.dll standins/Taskrun.dll standins/actwatch.dll
      standins/STAND-INS.txt)
for h in "$here"/include/*.h; do want+=("include/$(basename "$h")"); done
have=$(cd "$scratch/unpacked" && find . -type f | sed 's|^\./||' | sort)
expected=$(printf "$name/%s\n" "${want[@]}" | sort)
if [ "$have" != "$expected" ]; then
  bad "the zip's files differ from the package's list (< missing, > not wanted):"
  diff <(echo "$expected") <(echo "$have") | grep '^[<>]' >&2
fi

# The users' README with its version, not the developers' one; the headers and sources as in the tree.
version=$(sed -n 's/^project(VexProcessEnv VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")
cmp -s <(sed "s/@VERSION@/$version/" "$here/docs/package-README.md") "$root/README.md" || bad "README.md is not the package's README of version $version"
for f in include/*.h docs/integration.md; do
  for g in "$here"/$f; do
    rel="${g#"$here"/}"
    cmp -s "$g" "$root/$rel" || bad "$rel differs from the tree's"
  done
done
for f in sample_host.c sample_host.cpp; do cmp -s "$here/examples/$f" "$root/examples/$f" || bad "examples/$f differs from the tree's"; done
grep -q "STAND-INS, not part of the product" "$root/standins/STAND-INS.txt" 2>/dev/null || bad "the stand-ins' note does not say what they are"

# Each image, read with LLVM's tools: ASLR, NX, Control Flow Guard (its table filled), SafeSEH
# (an image whose code registers the contained-call handler lists exactly that handler; one that
# registers none is NO_SEH), a link time stamp that is a hash of the image (a Repro entry), no
# DWARF, and a CodeView entry naming the bare NAME.pdb, whose GUID and age are the PDB's in the
# symbol store; the store holds the image itself under its time stamp and size. The product's
# images (not the stand-ins) check stack cookies, and every failed check goes to the module's
# own ending, never to the runtime's.
images=()
while IFS= read -r img; do images+=("${img#"$root"/}"); done < <(cd "$root" && find . -type f \( -name '*.dll' -o -name '*.exe' \) | sed 's|^\./||' | LC_ALL=C sort)
problems=$(/usr/bin/python3 - "$root" "$symbols" "$here" "${images[@]}" <<'PY'
import os, re, subprocess, sys
root, store, here, images = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

def run(*cmd):
    return subprocess.run(cmd, capture_output=True, text=True).stdout

def field(text, name):
    m = re.search(r"^\s*" + name + r": (.*)$", text, re.M)
    return m.group(1).strip() if m else None

def functions(pdb, sections):
    """{name: address} of every function the PDB knows (global, static and public)."""
    out = {}
    text = run("llvm-pdbutil-19", "dump", "--symbols", "--publics", pdb)
    for m in re.finditer(r"S_(?:[GL]PROC32|PUB32) \[size = \d+\] `(.*)`\n\s+(?:parent = \d+, end = \d+, )?(?:flags = [^,]*, )?addr = (\d+):(\d+)", text):
        seg, off = int(m.group(2)), int(m.group(3))
        if 0 < seg <= len(sections):
            out.setdefault(m.group(1), sections[seg - 1] + off)
    return out

for rel in images:
    img = os.path.join(root, rel)
    file = os.path.basename(rel)
    stem = os.path.splitext(file)[0]
    bad = lambda msg: print(f"{rel} {msg}")
    head = run("llvm-readobj-19", "--file-headers", "--coff-load-config", "--coff-debug-directory", img)
    dllchars = head[head.find("ImageOptionalHeader"):head.find("SizeOfStackReserve")]
    for flag in ("DYNAMIC_BASE", "NX_COMPAT", "GUARD_CF"):
        if "IMAGE_DLL_CHARACTERISTICS_" + flag not in dllchars:
            bad(f"is not {flag}")
    no_seh = "IMAGE_DLL_CHARACTERISTICS_NO_SEH" in dllchars
    stamp = re.search(r"TimeDateStamp: .*\(0x([0-9A-F]+)\)", head)
    if not stamp or int(stamp.group(1), 16) == 0:
        bad("has no link time stamp")
    if "Type: Repro" not in head:
        bad("has no Repro debug entry: its time stamp is not a hash of the image")
    flags = re.search(r"GuardFlags \[ \(0x([0-9A-F]+)\)", head)
    count = field(head, "GuardCFFunctionCount")
    if not flags or int(flags.group(1), 16) & 0x500 != 0x500 or not count or int(count) == 0:
        bad(f"has no filled guard table (GuardFlags {flags and flags.group(1)}, GuardCFFunctionCount {count})")
    sections = run("llvm-objdump-19", "-h", img)
    if ".debug_" in sections:
        bad("keeps DWARF sections")
    vmas = [int(m.group(1), 16) for m in re.finditer(r"^\s*\d+ \S+\s+[0-9a-f]+ ([0-9a-f]+)", sections, re.M)]
    pdbname, guid, age = field(head, "PDBFileName"), field(head, "PDBGUID"), field(head, "PDBAge")
    if pdbname != f"{stem}.pdb" or not guid:
        bad(f"names its PDB {pdbname!r}, not {stem}.pdb")
        continue
    key = guid.strip("{}").replace("-", "").upper() + format(int(age), "X")
    pdb = os.path.join(store, f"{stem}.pdb", key, f"{stem}.pdb")
    if not os.path.isfile(pdb):
        bad(f"has no {stem}.pdb/{key}/{stem}.pdb in the symbols zip")
        continue
    summary = run("llvm-pdbutil-19", "dump", "--summary", pdb)
    if field(summary, "GUID") != guid or field(summary, "Age") != age:
        bad(f"names PDB {guid} age {age}, but the store's PDB is {field(summary, 'GUID')} age {field(summary, 'Age')}")
    size = re.search(r"SizeOfImage: (\d+)", head)
    stored = os.path.join(store, file, f"{int(stamp.group(1), 16):08X}{int(size.group(1)):x}", file) if stamp and size else ""
    if not os.path.isfile(stored) or open(stored, "rb").read() != open(img, "rb").read():
        bad(f"is not in the symbols zip under its time stamp and size ({os.path.relpath(stored, store) if stored else '?'})")
    funcs = functions(pdb, vmas)
    handler = funcs.get("ContainedCallHandler") or funcs.get("_ContainedCallHandler")
    table = [int(a, 16) for a in re.findall(r"^\s+0x([0-9A-F]+)$", head[head.find("SEHTable"):].split("]")[0], re.M)] if "SEHTable" in head else []
    if handler:
        if no_seh or table != [handler]:
            bad(f"registers the contained-call handler 0x{handler:X}, but its SafeSEH table is {[hex(a) for a in table]}{' and it is NO_SEH' if no_seh else ''}")
    elif not no_seh or table:
        bad(f"registers no exception handler, but is not NO_SEH (table {[hex(a) for a in table]})")
    if rel.startswith("standins/"):
        continue
    own = funcs.get("__wrap___stack_chk_fail") or funcs.get("___wrap___stack_chk_fail")
    runtime = {funcs[n]: n for n in ("__stack_chk_fail", "___stack_chk_fail", "__chk_fail", "___chk_fail") if n in funcs}
    if not any(n in run("llvm-pdbutil-19", "dump", "--publics", pdb) for n in ("`___stack_chk_guard`",)):
        bad("has no stack cookie")
    starts = sorted((a, n) for n, a in funcs.items())
    import bisect
    keys = [a for a, _ in starts]
    checked = 0
    for m in re.finditer(r"^\s*([0-9a-f]+):\s+calll\s+0x([0-9a-f]+)", run("llvm-objdump-19", "-d", "--no-show-raw-insn", img), re.M):
        site, target = int(m.group(1), 16), int(m.group(2), 16)
        if target == own:
            checked += 1
        elif target in runtime:
            i = bisect.bisect_right(keys, site) - 1
            caller = starts[i][1] if i >= 0 else "?"
            if caller not in runtime.values():
                bad(f"{caller} can end a failed check in the runtime's own ending ({runtime[target]})")
    if not checked:
        bad("has no function that checks a stack cookie with the module's own failure")
PY
)
[ -z "$problems" ] || while IFS= read -r p; do bad "$p"; done <<<"$problems"

# Function, file and line from an offset in the module, by the very commands of
# docs/integration.md with the symbols zip: the exported DllGetInterface, the internal
# ZuPluginUninit and the static (anonymous-namespace) WriteDetail, each at its first byte.
pdb_key=$(/usr/bin/python3 "$here/scripts/codeview-id.py" "$root/VexProcessEnv.dll" | cut -d' ' -f1)
recipe=$(awk '/^From a crash offset/ {f = 1} f && /^```sh$/ {c = 1; next} c && /^```$/ {exit} c' "$here/docs/integration.md")
pdb="$symbols/VexProcessEnv.pdb/$pdb_key/VexProcessEnv.pdb"
base=$(llvm-readobj-19 --file-headers "$root/VexProcessEnv.dll" | awk '$1 == "ImageBase:" {print $2}')
for probe in "DllGetInterface|DllGetInterface|module/dll_main.cpp|DllGetInterface(const GUID" \
             "ZuPluginUninit|ZuPluginUninit()|module/plugin_lifecycle.cpp|^HRESULT ZuPluginUninit()" \
             "\`anonymous namespace'::WriteDetail|\`anonymous namespace'::WriteDetail|module/process_env_queries.cpp|^void WriteDetail(ProcessDetail& out"; do
  IFS='|' read -r symbol want_name want_file want_def <<<"$probe"
  want_line=$(grep -n -- "$want_def" "$here/$want_file" | head -1 | cut -d: -f1)
  addr=$(llvm-pdbutil-19 dump --symbols "$pdb" 2>/dev/null | grep -A1 -F "\`$symbol\`" | sed -n 's/.*addr = \([0-9]*\):\([0-9]*\).*/\1 \2/p' | head -1)
  [ -n "$addr" ] && [ -n "$recipe" ] && [ -n "$want_line" ] || { bad "no $symbol in the module's PDB, no recipe in docs/integration.md, or no $want_def in $want_file"; continue; }
  read -r seg off <<<"$addr"
  sect=$(llvm-objdump-19 -h "$root/VexProcessEnv.dll" | awk -v i=$((seg - 1)) '$1 == i {print $4}')
  offset=$(printf '0x%x' $((0x$sect - base + off)))
  where=$(cd "$scratch/out" && GUIDAGE="$pdb_key" OFFSET="$offset" bash -euc "$recipe" 2>&1)
  name_got=$(head -1 <<<"$where") file_got=$(sed -n 2p <<<"$where" | tr '\\' /)
  [ "$name_got" = "$want_name" ] && [ "${file_got%:*}" = "$want_file:$want_line" ] ||
    bad "VexProcessEnv.dll+$offset did not give $want_name at $want_file:$want_line: $where"
done

# The notices name every package whose files a shipped image links (from the link maps: each
# archive member taken in and each object loaded from outside this tree), and each line of
# scripts/third-party.txt covers the files it may link.
notices="$root/THIRD-PARTY-NOTICES.txt"
sysroot=$(sed -n 's/^VEX_SYSROOT:PATH=//p' "$2/CMakeCache.txt")
covers=()
while IFS='|' read -r component pkg license files; do
  component="$(echo $component)" pkg="$(echo $pkg)"
  version=$(awk -v p="$pkg" '$1 == p {print $2}' "$sysroot/stamp")
  grep -qF -- "- $component" "$notices" && grep -qF "Debian source package: $pkg $version" "$notices" ||
    bad "THIRD-PARTY-NOTICES.txt does not name $component from $pkg with its version"
  grep -qF "$(head -3 "$sysroot/share/copyright/$pkg")" "$notices" || bad "THIRD-PARTY-NOTICES.txt lacks the copyright file of $pkg"
  for glob in $files; do covers+=("$glob"); done
done < <(grep -v '^#' "$here/scripts/third-party.txt")
# Every archive and object of the sysroot a map names (lld's map gives each public symbol's
# archive:member, or the object), except the stack protector's library, which is this
# project's own (toolchain/stack_protector.c).
for rel in "${images[@]}"; do
  map="$maps/$(basename "${rel%.*}").map"
  [ -f "$map" ] || { bad "no link map of $rel in $maps"; continue; }
  grep -q 'Lib:Object' "$map" || { bad "$map is not the linker's map of archive members"; continue; }
  while IFS= read -r from; do
    lib="${from%%:*}"
    [ -f "$sysroot/i686-w64-mingw32/lib/$lib.a" ] || [ -f "$sysroot/i686-w64-mingw32/lib/$lib" ] ||
      [ -f "$sysroot/lib/clang/19/lib/windows/$lib.a" ] || continue
    case "$lib" in libssp | libssp_nonshared) continue ;; esac
    ok=0
    for glob in "${covers[@]}"; do
      # shellcheck disable=SC2053
      [[ "$lib" == $glob ]] && { ok=1; break; }
    done
    [ $ok -eq 1 ] || bad "$rel links $from of the toolchain's sysroot, which the third-party notices do not name"
  done < <(awk '$1 ~ /^[0-9a-f]+:[0-9a-f]+$/ && NF >= 4 {print $NF}' "$map" | sort -u)
done

# Signed with the throwaway certificate: the signature holds, and one changed byte of code breaks it.
for img in VexProcessEnv.dll procenv.exe; do
  osslsigncode verify -in "$root/$img" -CAfile "$scratch/cert.pem" >"$scratch/verify.log" 2>&1 || bad "$img: its signature does not verify: $(grep -i fail "$scratch/verify.log" | head -2)"
done
read -r off size < <(llvm-readobj-19 --sections "$root/VexProcessEnv.dll" | awk '/Name: .text/ {t = 1} t && /RawDataSize:/ {s = $2} t && /PointerToRawData:/ {print $2, s; exit}')
pos=$((off + size / 2))
cp "$root/VexProcessEnv.dll" "$scratch/tampered.dll"
byte=$(od -An -tu1 -j "$pos" -N1 "$scratch/tampered.dll" | tr -d ' ')
printf "$(printf '\\%03o' $((byte ^ 0x01)))" | dd of="$scratch/tampered.dll" bs=1 seek="$pos" conv=notrunc status=none
if cmp -s "$root/VexProcessEnv.dll" "$scratch/tampered.dll"; then
  bad "could not change a byte of the module's code"
elif osslsigncode verify -in "$scratch/tampered.dll" -CAfile "$scratch/cert.pem" >/dev/null 2>&1; then
  bad "the signature still verifies after a byte of the module's code changed"
fi

# The C sample run from the package folder as its README says, with the stand-ins beside the
# module: the monitor binds (Init succeeds) and the digest stand-in gives this process's MD5.
cp "$root"/standins/*.dll "$root/"
source "$here/scripts/wine-env.sh"
out=$(cd "$root" && vex_with_server wine examples/sample_host_c.exe VexProcessEnv.dll 2>&1)
code=$?
out="${out//$'\r'/}"
if [ $code -ne 0 ]; then
  bad "the packaged C sample exited with $code"
elif grep -q '^Init returned' <<<"$out"; then
  bad "Init failed with the packaged stand-ins beside the module"
elif ! grep -qE '^md5: +[0-9a-fA-F]{32}$' <<<"$out"; then
  bad "the packaged C sample got no MD5 of itself"
elif ! grep -q 'sample_host_c.exe' <<<"$out"; then
  bad "the packaged C sample's answers do not name it"
fi
[ $failures -eq 0 ] || { printf '%s\n' "$out" >&2; exit 1; }
echo "dist check: $name.zip holds ${#want[@]} files as listed; its C sample runs against its module and stand-ins"
