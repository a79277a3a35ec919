// Builds small PE32 and PE32+ images byte by byte, so each test states the one thing that is
// wrong with its image. Portable: used by the native tests and the fuzz seed generator too.
#pragma once

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fixture {

// Stores the low byte first, as PE files do, and grows b with zeros when the field lies past its
// end. Put32 and Put64 rest on it, so gaps between fields read as zero.
inline void Put16(std::string& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<char>(v);
  b[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
inline void Put64(std::string& b, size_t at, uint64_t v) {
  Put32(b, at, static_cast<uint32_t>(v));
  Put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
// An empty string copies nothing, but b still grows to at.
inline void PutBytes(std::string& b, size_t at, const std::string& bytes) {
  if (b.size() < at + bytes.size()) b.resize(at + bytes.size());
  if (!bytes.empty()) memcpy(&b[at], bytes.data(), bytes.size());
}

// The defaults of the raw fields are markers that Build() resolves; other values go into the
// header as they stand, even when they contradict data. With 0x30 bytes of data and FileAlignment
// 0x200 the computed raw size is 0x200.
struct Section {
  uint32_t virtual_address = 0;
  uint32_t virtual_size = 0;
  uint32_t pointer_to_raw_data = 0;  // 0: placed by the builder
  uint32_t size_of_raw_data = 0xFFFFFFFF;  // all ones: data.size() rounded to FileAlignment
  std::string data;
};

// One imported function: by name (with its hint) or, with an empty name, by ordinal.
struct Import {
  std::string name;
  uint16_t hint_or_ordinal = 0;
};

struct ImportModule {
  std::string name;
  std::vector<Import> functions;
};

// Tests set the public fields, add sections, then call Build(), which changes nothing in the
// builder and can be repeated. Section addresses are fixed when a section is added, so
// section_alignment must be set before that; changing it later leaves the old addresses.
class PeBuilder {
 public:
  explicit PeBuilder(bool pe32plus = false) : pe32plus(pe32plus), magic(pe32plus ? 0x20B : 0x10B) {}

  bool pe32plus;
  // Kept apart from pe32plus, so a test can write a wrong Magic while the layout stays that of the
  // chosen kind.
  uint16_t magic;
  uint16_t e_magic = 0x5A4D;
  int32_t e_lfanew = 0x40;
  uint32_t signature = 0x00004550;
  uint32_t section_alignment = 0x1000;
  uint32_t file_alignment = 0x200;
  uint32_t size_of_image = 0;  // 0: the end of the last section
  uint32_t size_of_headers = 0x200;
  uint32_t number_of_rva_and_sizes = 16;
  // Changes the count in the file header only; Build() still writes one section header per element
  // of sections.
  int number_of_sections = -1;       // -1: sections.size()
  // Changes the header field and also moves the section table that Build() writes.
  int size_of_optional_header = -1;  // -1: the kind's own size
  uint32_t directory_rva[16] = {};
  uint32_t directory_size[16] = {};
  std::vector<Section> sections;

  // 112 or 96 bytes of fields, plus 16 directories of 8 bytes.
  uint32_t OptionalHeaderSize() const { return pe32plus ? 240 : 224; }
  // The 24 bytes are the signature (4) and the file header (20). A default PE32 image has its
  // table at 0x40 + 24 + 224 = 312.
  uint32_t SectionTableOffset() const {
    return static_cast<uint32_t>(e_lfanew) + 24 +
           (size_of_optional_header < 0 ? OptionalHeaderSize() : static_cast<uint32_t>(size_of_optional_header));
  }
  // A section at 0x1000 with virtual size 0x30 puts the next one at 0x2000.
  uint32_t NextVirtualAddress() const {
    if (sections.empty()) return section_alignment;
    const Section& last = sections.back();
    return last.virtual_address + RoundUp(last.virtual_size, section_alignment);
  }

  // A section holding data at the next free virtual address.
  Section& AddSection(const std::string& data, uint32_t virtual_size = 0) {
    Section s;
    s.virtual_address = NextVirtualAddress();
    // Empty data still gets size 1, so the next section does not land on the same address.
    s.virtual_size = virtual_size ? virtual_size : static_cast<uint32_t>(data.size() ? data.size() : 1);
    s.data = data;
    sections.push_back(s);
    // The reference points into the vector, so adding another section can invalidate it.
    return sections.back();
  }

  // An import section at the next free virtual address: descriptors, lookup tables (unless
  // without_lookup), address tables, module names and hint/name entries.
  Section& AddImports(const std::vector<ImportModule>& modules, bool without_lookup = false) {
    // AddSection() at the end computes this same address, because no section is added in between;
    // the RVAs written below depend on that.
    const uint32_t va = NextVirtualAddress();
    const uint32_t width = pe32plus ? 8 : 4;
    std::string data;
    // One descriptor more than there are modules: the extra one stays zero and ends the list. Each
    // thunk table below gets an extra zero thunk for the same reason.
    size_t at = (modules.size() + 1) * 20;
    std::vector<size_t> lookup(modules.size()), iat(modules.size());
    for (size_t m = 0; m < modules.size(); ++m) {
      lookup[m] = at;
      at += (modules[m].functions.size() + 1) * width;
      iat[m] = at;
      at += (modules[m].functions.size() + 1) * width;
    }
    data.resize(at);
    for (size_t m = 0; m < modules.size(); ++m) {
      const size_t desc = m * 20;
      Put32(data, desc + 0, without_lookup ? 0 : static_cast<uint32_t>(va + lookup[m]));
      // data.size() is where the name is about to be appended, so this must run before the
      // PutBytes below.
      Put32(data, desc + 12, static_cast<uint32_t>(va + data.size()));
      Put32(data, desc + 16, static_cast<uint32_t>(va + iat[m]));
      PutBytes(data, data.size(), modules[m].name + std::string(1, '\0'));
      for (size_t f = 0; f < modules[m].functions.size(); ++f) {
        const Import& fn = modules[m].functions[f];
        uint64_t thunk;
        if (fn.name.empty()) {
          // The top bit of a thunk marks an import by ordinal: ordinal 2 becomes 0x80000002 in
          // PE32.
          thunk = (pe32plus ? 0x8000000000000000ull : 0x80000000ull) | fn.hint_or_ordinal;
        } else {
          // Hint/name entries start at even offsets.
          if (data.size() % 2) data.push_back('\0');
          thunk = va + data.size();
          std::string entry(2, '\0');
          Put16(entry, 0, fn.hint_or_ordinal);
          PutBytes(data, data.size(), entry + fn.name + std::string(1, '\0'));
        }
        if (pe32plus) {
          if (!without_lookup) Put64(data, lookup[m] + f * 8, thunk);
          Put64(data, iat[m] + f * 8, thunk);
        } else {
          if (!without_lookup) Put32(data, lookup[m] + f * 4, static_cast<uint32_t>(thunk));
          Put32(data, iat[m] + f * 4, static_cast<uint32_t>(thunk));
        }
      }
    }
    directory_rva[1] = va;
    // Two modules give 3 * 20 = 60 bytes, the ending descriptor included.
    directory_size[1] = static_cast<uint32_t>((modules.size() + 1) * 20);
    return AddSection(data);
  }

  std::string Build() const {
    std::string b(64, '\0');
    Put16(b, 0, e_magic);
    Put32(b, 60, static_cast<uint32_t>(e_lfanew));
    const size_t nt = static_cast<uint32_t>(e_lfanew);
    Put32(b, nt, signature);
    const size_t fh = nt + 4;
    Put16(b, fh + 0, pe32plus ? 0x8664 : 0x14C);
    Put16(b, fh + 2, static_cast<uint16_t>(number_of_sections < 0 ? sections.size() : number_of_sections));
    Put16(b, fh + 16, static_cast<uint16_t>(size_of_optional_header < 0 ? OptionalHeaderSize() : size_of_optional_header));
    Put16(b, fh + 18, 0x0102);
    const size_t oh = fh + 20;
    Put16(b, oh + 0, magic);
    Put32(b, oh + 32, section_alignment);
    Put32(b, oh + 36, file_alignment);
    uint32_t image = size_of_image;
    if (image == 0) image = RoundUp(NextVirtualAddress(), section_alignment);
    Put32(b, oh + 56, image);
    Put32(b, oh + 60, size_of_headers);
    Put16(b, oh + 68, 3);
    const size_t rvas = oh + (pe32plus ? 108 : 92);
    Put32(b, rvas, number_of_rva_and_sizes);
    // All 16 directories are written whatever number_of_rva_and_sizes says, so a smaller count
    // hides entries that are still in the file.
    for (int i = 0; i < 16; ++i) {
      Put32(b, rvas + 4 + 8 * i, directory_rva[i]);
      Put32(b, rvas + 8 + 8 * i, directory_size[i]);
    }
    // Section headers, then the raw data of each at file-aligned offsets after the headers.
    const uint32_t table = SectionTableOffset();
    uint32_t raw = RoundUp(std::max<uint32_t>(size_of_headers, table + 40 * static_cast<uint32_t>(sections.size())),
                           file_alignment ? file_alignment : 1);
    if (b.size() < table) b.resize(table);
    for (size_t i = 0; i < sections.size(); ++i) {
      const Section& s = sections[i];
      const uint32_t size = s.size_of_raw_data != 0xFFFFFFFF
                                ? s.size_of_raw_data
                                : RoundUp(static_cast<uint32_t>(s.data.size()), file_alignment ? file_alignment : 1);
      // A section without data gets pointer 0 unless the test chose one, and adds no raw bytes to
      // the file.
      const uint32_t ptr = s.pointer_to_raw_data ? s.pointer_to_raw_data : (s.data.empty() ? 0 : raw);
      const size_t h = table + 40 * i;
      PutBytes(b, h, ".sec" + std::to_string(i % 10));
      Put32(b, h + 8, s.virtual_size);
      Put32(b, h + 12, s.virtual_address);
      Put32(b, h + 16, size);
      Put32(b, h + 20, ptr);
      Put32(b, h + 36, 0x40000040);
      if (!s.data.empty()) {
        PutBytes(b, ptr, s.data);
        if (b.size() < ptr + size) b.resize(ptr + size);
        // The maximum keeps the next free offset from moving back when a test placed this section
        // at a lower pointer.
        raw = RoundUp(std::max<uint32_t>(raw, ptr + size), file_alignment ? file_alignment : 1);
      }
    }
    if (b.size() < size_of_headers && sections.empty()) b.resize(size_of_headers);
    return b;
  }

  // Uses division rather than masks, so alignments that are no power of two, such as 0x300, work
  // too. Alignment 0 returns x unchanged.
  static uint32_t RoundUp(uint32_t x, uint32_t a) { return a ? (x + a - 1) / a * a : x; }
};

}  // namespace fixture
