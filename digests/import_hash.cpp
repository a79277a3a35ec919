#include "digests/import_hash.h"

#include <stdio.h>

#include <algorithm>
#include <unordered_map>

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

std::string NormaliseModuleName(const std::string& stored) {
  std::string name = LowerAscii(stored);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string suffix = name.substr(dot);
    if (suffix == ".ocx" || suffix == ".sys" || suffix == ".dll") name.erase(dot);
  }
  return name;
}

std::string OrdinalName(const std::string& module, uint16_t ordinal) {
  const std::string lowered = LowerAscii(module);
  const OrdinalTable* table = nullptr;
  if (lowered == "ws2_32.dll" || lowered == "wsock32.dll")
    table = &g_ws2_32Names;
  else if (lowered == "oleaut32.dll")
    table = &g_oleaut32Names;
  if (table) {
    const auto found = table->find(ordinal);
    if (found != table->end()) return found->second;
  }
  return OrdinalFallback(ordinal);
}

std::string ImportText(const std::vector<pe::import_module>& modules) {
  std::string text;
  for (const pe::import_module& module : modules) {
    const std::string item_module = NormaliseModuleName(module.name);
    for (const pe::import_entry& entry : module.entries) {
      const std::string function =
          LowerAscii(entry.name.empty() ? OrdinalName(module.name, entry.ordinal) : entry.name);
      if (!text.empty()) text += ',';
      text += item_module;
      text += '.';
      text += function;
    }
  }
  return text;
}

bool ImportHashOfImage(pe::pe_image& image, uint8_t digest[16]) {
  if (!image.properties().dir_present(pe::image_directory_entry_import)) return false;
  const std::string text = ImportText(pe::read_import_table(image));
  Md5Context ctx;
  ctx.init();
  // One update for any text a real image yields; the loop only guards the 32-bit count.
  for (size_t done = 0; done < text.size();) {
    const size_t part = std::min<size_t>(text.size() - done, 0x80000000u);
    ctx.update(text.data() + done, static_cast<uint32_t>(part));
    done += part;
  }
  ctx.final(digest);
  return true;
}

bool ImportHashOfStream(std::istream& file, std::string& text) noexcept {
  try {
    pe::pe_image image = pe::open_image(file);
    uint8_t digest[16];
    if (!ImportHashOfImage(image, digest)) return false;
    text = Md5DigestText(digest);
    return true;
  } catch (const pe::pe_exception& e) {
    (void)e.what();
    return false;
  } catch (...) {
    return false;
  }
}
