#!/usr/bin/env bash
# Every program and module we build must be a PE32 i386 image that imports system DLLs only:
# nothing of the compiler's runtime (libc++, libunwind, a C++ runtime DLL) may be left to find.
# Usage: check-imports.sh DIR...   (all .exe and .dll below the folders)
set -euo pipefail
objdump=llvm-objdump-19
system='^(kernel32|kernelbase|ntdll|msvcrt|user32|gdi32|advapi32|ole32|oleaut32|shlwapi|shell32|psapi|crypt32|wintrust|ws2_32|version|rpcrt4|bcrypt|secur32|userenv|api-ms-win-.*)\.dll$'
bad=0; count=0
while IFS= read -r -d '' f; do
  count=$((count + 1))
  if ! "$objdump" -f "$f" | grep -q 'file format coff-i386'; then
    echo "not a PE32 i386 image: $f"; bad=1; continue
  fi
  while read -r dll; do
    lower=$(printf '%s' "$dll" | tr 'A-Z' 'a-z')
    if ! [[ "$lower" =~ $system ]]; then
      echo "$f imports $dll, which is not a system DLL"; bad=1
    fi
  done < <("$objdump" -p "$f" | sed -n 's/^\s*DLL Name: //p')
done < <(find "$@" -type f \( -iname '*.exe' -o -iname '*.dll' \) -not -path '*/CMakeFiles/*' -print0)
if [ "$count" -eq 0 ]; then echo "no images found in $*"; exit 1; fi
echo "$count images checked"
exit $bad
