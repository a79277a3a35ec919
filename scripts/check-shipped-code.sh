#!/usr/bin/env bash
# What the tests hold the module to stays with the tests: no shipped image, and neither library
# they are linked from, defines JsonCpp, the full PE reader, the JsonCpp document printer, the
# whole-record engine forms or the plain list walk.
# Usage: check-shipped-code.sh FILE...   (static libraries and images; an image without a symbol
# table is checked through the libraries it was linked from)
set -euo pipefail
nm=llvm-nm-19
reference='Json::|pe::pe_image|pe::pe_section|pe::open_image|pe::probe_image_kind|pe::read_import_table|ImportText\(|ImportHashOfImage|PrintJson|StyledPrinter|WalkItem|BuildChainJson|ReferenceChainJson|AddProcessJson\(ProcessItem|(FindLiveProcess|FindProcessByUid|FindLiveProcessWithParent|FindProcessAtTime)\([^)]*ProcessItem&\)|GetProcessChain(ByUid)?\([^)]*std::vector<ProcessItem'
bad=0
for f in "$@"; do
  [ -f "$f" ] || { echo "missing: $f"; bad=1; continue; }
  found=$("$nm" -C --defined-only "$f" 2>/dev/null | grep -E " [TtDdRrBb] " | grep -E "$reference" | sed 's/^[0-9a-f]* . //' | sort -u || true)
  if [ -n "$found" ]; then
    echo "$f defines what only the tests may link:"
    printf '%s\n' "$found" | head -n 20 | sed 's/^/  /'
    bad=1
  fi
done
[ "$bad" -eq 0 ] && echo "$# files hold only shipped code"
exit $bad
