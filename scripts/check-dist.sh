#!/usr/bin/env bash
# The package as a host team receives it: packs the staged folder with dist.sh into a scratch
# folder of the build tree, unpacks the zip, checks that it holds what the package promises and
# nothing of the test material, then runs the C sample host from the unpacked package against
# the unpacked module, with the stand-ins put beside it as their note says. It signs with a
# throwaway certificate, and checks what a release review would: each image's protections, its
# build id and the debug file the symbols zip keeps under it, a crash offset turned into a line as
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

# Each image: ASLR and NX, no debug information, a CodeView entry whose id keys its debug file
# in the symbols zip. The product's images (not the stand-ins) check stack cookies, and every
# failed check goes to the module's own ending, never to the runtime's.
images=()
while IFS= read -r img; do images+=("${img#"$root"/}"); done < <(cd "$root" && find . -type f \( -name '*.dll' -o -name '*.exe' \) | sed 's|^\./||' | LC_ALL=C sort)
for rel in "${images[@]}"; do
  img="$root/$rel" file="$(basename "$rel")"
  headers=$(i686-w64-mingw32-objdump -p -h "$img")
  flags=$(awk '/^DllCharacteristics/ {print $2}' <<<"$headers")
  (( (0x${flags:-0} & 0x40) )) || bad "$rel is not DYNAMIC_BASE (DllCharacteristics ${flags:-none})"
  (( (0x${flags:-0} & 0x100) )) || bad "$rel is not NX_COMPAT (DllCharacteristics ${flags:-none})"
  if grep -q '\.debug_' <<<"$headers"; then bad "$rel keeps its debug sections"; fi
  key=$(sed -n 's/.*(format RSDS signature \([0-9a-f]*\) age \([0-9a-f]*\).*/\1 \2/p' <<<"$headers")
  if [ -z "$key" ]; then bad "$rel has no CodeView build-id entry"; continue; fi
  read -r guid age <<<"$key"
  debug="$symbols/$file/${guid^^}$(printf '%X' "0x$age")/$file.debug"
  if [ ! -f "$debug" ]; then bad "$rel: the symbols zip has no $file/${guid^^}$(printf '%X' "0x$age")/$file.debug"; continue; fi
  i686-w64-mingw32-objdump -h "$debug" | grep -q '\.debug_info' || bad "$rel: its debug file holds no debug information"
  case "$rel" in standins/*) continue ;; esac
  # Every call to a failure function, with the function it is made from (the debug file's symbols).
  problem=$(/usr/bin/python3 - "$img" "$debug" <<'PY'
import bisect, re, subprocess, sys
img, debug = sys.argv[1:3]
syms = []
for line in subprocess.run(["i686-w64-mingw32-nm", "-n", debug], capture_output=True, text=True).stdout.splitlines():
    f = line.split()
    if len(f) == 3 and f[1] in "Tt":
        syms.append((int(f[0], 16), f[2]))
addr = {n: a for a, n in syms}
starts = [a for a, _ in syms]
own = addr.get("___wrap___stack_chk_fail")
runtime = {addr[n]: n for n in ("___stack_chk_fail", "___stack_chk_fail_local", "___chk_fail") if n in addr}
if "___stack_chk_guard" not in subprocess.run(["i686-w64-mingw32-nm", debug], capture_output=True, text=True).stdout:
    print("has no stack cookie")
checked = 0
code = subprocess.run(["i686-w64-mingw32-objdump", "-d", "--no-show-raw-insn", img], capture_output=True, text=True).stdout
for m in re.finditer(r"^ *([0-9a-f]+):\s+call\s+(?:0x)?([0-9a-f]+)\b", code, re.M):
    site, target = int(m.group(1), 16), int(m.group(2), 16)
    caller = syms[bisect.bisect_right(starts, site) - 1][1]
    if target == own:
        checked += 1
    elif target in runtime and caller not in runtime.values():
        print(f"{caller} can end a failed check in the runtime's illegal instruction ({runtime[target]})")
if not checked:
    print("has no function that checks a stack cookie with the module's own failure")
PY
)
  [ -z "$problem" ] || while IFS= read -r p; do bad "$rel $p"; done <<<"$problem"
done

# A crash offset in the module's exported DllGetInterface, turned into function, file and line
# by the very commands of docs/integration.md with the symbols zip.
rva=$(i686-w64-mingw32-objdump -p "$root/VexProcessEnv.dll" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ {names = 1; next}
  /^Export Address Table --/ {rvas = 1; next}
  /^$/ {names = rvas = 0}
  rvas && /Export RVA/ {rva[n++] = $(NF - 2)}
  names && / DllGetInterface$/ {i = $0; sub(/^[^[]*\[ */, "", i); sub(/\].*/, "", i); print rva[i + 0]}')
cv=$(i686-w64-mingw32-objdump -p "$root/VexProcessEnv.dll" | sed -n 's/.*(format RSDS signature \([0-9a-f]*\) age \([0-9a-f]*\).*/\1 \2/p')
read -r guid age <<<"$cv"
recipe=$(awk '/^From a crash offset/ {f = 1} f && /^```sh$/ {c = 1; next} c && /^```$/ {exit} c' "$here/docs/integration.md")
line=$(grep -n 'DllGetInterface(const GUID' "$here/module/dll_main.cpp" | cut -d: -f1)
if [ -z "$rva" ] || [ -z "$recipe" ]; then
  bad "no export RVA of DllGetInterface or no recipe in docs/integration.md"
else
  where=$(cd "$scratch/out" && GUIDAGE="${guid^^}$(printf '%X' "0x$age")" OFFSET=$((0x$rva + 4)) bash -euc "$recipe" 2>&1)
  grep -qx 'DllGetInterface\(@8\)\?' <<<"$(head -1 <<<"$where")" && grep -qE "^(\./)?module/dll_main\.cpp:$line\$" <<<"$(sed -n 2p <<<"$where")" ||
    bad "VexProcessEnv.dll+0x$(printf %x $((0x$rva + 4))) did not give DllGetInterface at module/dll_main.cpp:$line: $where"
fi

# The notices name every package whose files a shipped image links (from the link maps: each
# archive member taken in and each object loaded from outside this tree), and each line of
# scripts/third-party.txt covers the files it may link.
notices="$root/THIRD-PARTY-NOTICES.txt"
declare -A covers=()
while IFS='|' read -r component pkg license files; do
  component="$(echo $component)" pkg="$(echo $pkg)"
  grep -qF -- "- $component" "$notices" && grep -qF "Debian package: $pkg $(dpkg-query -W -f='${Version}' "$pkg")" "$notices" ||
    bad "THIRD-PARTY-NOTICES.txt does not name $component from $pkg with its version"
  grep -qF "$(head -3 "/usr/share/doc/$pkg/copyright")" "$notices" || bad "THIRD-PARTY-NOTICES.txt lacks the copyright file of $pkg"
  covers[$pkg]="${covers[$pkg]:-} $files"
done < <(grep -v '^#' "$here/scripts/third-party.txt")
linked=()
for rel in "${images[@]}"; do
  map="$maps/$(basename "${rel%.*}").map"
  [ -f "$map" ] || { bad "no link map of $rel in $maps"; continue; }
  while IFS= read -r f; do linked+=("$f"); done < <(
    { grep -oE '^/[^ (]+\.a\(' "$map" | sed 's/($//'; awk '$1 == "LOAD" && $2 ~ /^\/.*\.o$/ {print $2}' "$map"; } |
      grep -v "^$here/")
done
mapfile -t linked < <(printf '%s\n' "${linked[@]}" | sort -u | xargs -d '\n' realpath | sort -u)
while IFS= read -r owner; do
  pkg="${owner%%: *}" path="${owner#*: }" pkg="${pkg%%:*}"
  ok=0
  for glob in ${covers[$pkg]:-}; do
    # shellcheck disable=SC2053
    [[ "$(basename "$path")" == $glob ]] && { ok=1; break; }
  done
  [ $ok -eq 1 ] || bad "an image links $path (Debian package $pkg), which the third-party notices do not name"
done < <(dpkg -S "${linked[@]}" 2>&1 | sed 's/^dpkg-query: no path found matching pattern /(no package): /')

# Signed with the throwaway certificate: the signature holds, and one changed byte of code breaks it.
for img in VexProcessEnv.dll procenv.exe; do
  osslsigncode verify -in "$root/$img" -CAfile "$scratch/cert.pem" >"$scratch/verify.log" 2>&1 || bad "$img: its signature does not verify: $(grep -i fail "$scratch/verify.log" | head -2)"
done
read -r off size < <(i686-w64-mingw32-objdump -h "$root/VexProcessEnv.dll" | awk '$2 == ".text" {print $6, $3}')
pos=$((0x$off + 0x$size / 2))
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
