#include "digests/import_hash.h"

#include <stdio.h>
#include <string.h>

#include <unordered_map>

#include "digests/import_scan.h"
#include "digests/md5.h"

namespace {

struct OrdinalRow {
  uint16_t ordinal;
  const char* name;
};

#include "digests/ordinal_tables.inc"

using OrdinalTable = std::unordered_map<uint16_t, std::string>;

template <size_t N>
OrdinalTable BuildTable(const OrdinalRow (&rows)[N]) {
  OrdinalTable table;
  table.reserve(N);
  // emplace keeps the first row when an ordinal appears twice.
  for (const OrdinalRow& row : rows) table.emplace(row.ordinal, row.name);
  return table;
}

// Built in full at load, before any caller can reach them, and only read afterwards.
const OrdinalTable g_oleaut32Names = BuildTable(kOleAut32Rows);
const OrdinalTable g_ws2_32Names = BuildTable(kWs2_32Rows);

std::string OrdinalFallback(uint16_t ordinal) {
  char text[16];
  snprintf(text, sizeof text, "ord%d", static_cast<int>(ordinal));
  return text;
}

}  // namespace

std::string LowerAscii(const std::string& text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// "KERNEL32.dll" becomes "kernel32" and "a.b.DLL" becomes "a.b", while "x.drv" keeps its ending.
std::string NormaliseModuleName(const std::string& stored) {
  std::string name = LowerAscii(stored);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string suffix = name.substr(dot);
    if (suffix == ".ocx" || suffix == ".sys" || suffix == ".dll") name.erase(dot);
  }
  return name;
}

OrdinalTableKind OrdinalTableFor(const char* lowered, size_t length) {
  const auto is = [&](const char* name) { return strlen(name) == length && memcmp(name, lowered, length) == 0; };
  if (is("ws2_32.dll") || is("wsock32.dll")) return OrdinalTableKind::Ws2_32;
  if (is("oleaut32.dll")) return OrdinalTableKind::OleAut32;
  return OrdinalTableKind::None;
}

// The text returned belongs to the constant table, so callers neither free it nor need to copy it.
const char* OrdinalTableName(OrdinalTableKind table, uint16_t ordinal) {
  const OrdinalTable* names = table == OrdinalTableKind::Ws2_32     ? &g_ws2_32Names
                              : table == OrdinalTableKind::OleAut32 ? &g_oleaut32Names
                                                                    : nullptr;
  if (!names) return nullptr;
  const auto found = names->find(ordinal);
  return found != names->end() ? found->second.c_str() : nullptr;
}

std::string OrdinalName(const std::string& module, uint16_t ordinal) {
  const std::string lowered = LowerAscii(module);
  if (const char* name = OrdinalTableName(OrdinalTableFor(lowered.data(), lowered.size()), ordinal)) return name;
  return OrdinalFallback(ordinal);
}

bool ImportHashOfStream(std::istream& file, std::string& text) noexcept {
  try {
    pe::stream_source source(file);
    uint64_t length = 0;
    // A stream already in error skips length(), which would clear its state, so the scan still
    // sees the error and rejects it.
    if (!source.usable() || !source.length(length)) length = 0;
    std::vector<uint8_t> pages(pe::scan_buffer_bytes(length));
    uint8_t digest[16];
    if (pe::import_hash_scan(source, pages.data(), static_cast<uint32_t>(pages.size()), digest) != pe::scan_hashed)
      return false;
    text = Md5DigestText(digest);
    return true;
  } catch (...) {
    return false;
  }
}
