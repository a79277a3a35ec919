#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "digests/pe_builder.h"
#include "digests/import_outcome.h"
#include "tests/reference/pe_image.h"

namespace {

using fixture::ImportModule;
using fixture::PeBuilder;

// One module imports by name and the other by ordinal 2, so both kinds of thunk are covered.
const std::vector<ImportModule> kImports = {
    {"KERNEL32.dll", {{"ExitProcess", 0x11A}, {"GetLastError", 0x205}}},
    {"OLEAUT32.dll", {{"", 2}}},
};

// A well-formed image: one code section, then the import section.
PeBuilder Base(bool pe32plus) {
  // With the default alignments the code section sits at RVA 0x1000 and file offset 0x200, the
  // import section at RVA 0x2000 and file offset 0x400. Tests count on the imports being
  // sections[1].
  PeBuilder b(pe32plus);
  b.AddSection(std::string(0x30, '\xCC'));
  b.AddImports(kImports);
  return b;
}

// The stream is gone once this returns, so what a test reads afterwards has to come from the image
// itself.
pe::pe_image Open(const std::string& bytes) {
  std::istringstream in(bytes);
  return pe::open_image(in);
}

// The scan that reads only what the import hash needs answers each image as the full reader.
void ExpectScanAgrees(const std::string& bytes) { EXPECT_EQ(fixture::ScanOutcome(bytes), fixture::FullReaderOutcome(bytes)); }

// Runs f and reports the pe_exception it raised as "id message", or "none".
std::string Rejection(const std::function<void()>& f) {
  // Other exception types are not caught here; they escape and fail the test.
  try {
    f();
  } catch (const pe::pe_exception& e) {
    return std::to_string(e.get_id()) + " " + e.what();
  }
  return "none";
}

// shape changes the builder before Build(), which then lays out the file around the change. patch
// changes the finished bytes, for cuts and for values the builder would otherwise follow in its
// layout.
struct Case {
  const char* name;
  std::function<void(PeBuilder&)> shape;
  std::function<void(std::string&)> patch;
  const char* rejection;
};

void None(PeBuilder&) {}
void Keep(std::string&) {}

TEST(PeImage, RejectsMalformedHeadersWithTheirMessageAndId) {
  // The file header follows the 4-byte signature at e_lfanew 0x40. Offset 16 inside it is
  // SizeOfOptionalHeader, which sets where the section table is looked for.
  const uint32_t kFileHeader = 0x40 + 4;
  const Case cases[] = {
      {"DOS signature", [](PeBuilder& b) { b.e_magic = 0x5A4E; }, Keep, "2 IMAGE_DOS_HEADER signature is incorrect"},
      {"DOS header cut", None, [](std::string& f) { f.resize(40); }, "2 Unable to read IMAGE_DOS_HEADER"},
      {"e_lfanew past the end", None, [](std::string& f) { fixture::Put32(f, 60, 0x100000); },
       "3 Cannot reach IMAGE_NT_HEADERS"},
      {"negative e_lfanew", None, [](std::string& f) { fixture::Put32(f, 60, 0xFFFFFFF0u); },
       "3 Cannot reach IMAGE_NT_HEADERS"},
      {"NT headers cut", None, [](std::string& f) { f.resize(0x40 + 100); }, "4 Error reading IMAGE_NT_HEADERS"},
      {"directories cut", None, [](std::string& f) { f.resize(0x40 + 120 + 40); },
       "5 Error reading DATA_DIRECTORY headers"},
      {"PE signature", [](PeBuilder& b) { b.signature = 0x00004551; }, Keep, "7 Incorrect PE signature"},
      {"Magic 0x107", [](PeBuilder& b) { b.magic = 0x107; }, Keep, "7 Incorrect PE signature"},
      {"e_lfanew not DWORD-aligned", [](PeBuilder& b) { b.e_lfanew = 0x42; }, Keep, "2 PE header is not DWORD-aligned"},
      {"97 sections", [](PeBuilder& b) { b.number_of_sections = 97; }, Keep, "10 Incorrect number of sections"},
      {"section alignment 0x1800", [](PeBuilder& b) { b.section_alignment = 0x1800; }, Keep,
       "12 Incorrect section alignment"},
      {"file alignment 0x300", [](PeBuilder& b) { b.file_alignment = 0x300; }, Keep, "13 Incorrect file alignment"},
      {"file alignment 0x100", [](PeBuilder& b) { b.file_alignment = 0x100; }, Keep, "13 Incorrect file alignment"},
      {"file alignment above section alignment", [](PeBuilder& b) { b.file_alignment = 0x2000; }, Keep,
       "13 Incorrect file alignment"},
      {"section alignment 0",
       [](PeBuilder& b) {
         // Both alignments go to 0 together: a file alignment left above the section alignment is
         // the case before this one, expected to fail with 13 instead of 14.
         b.section_alignment = 0;
         b.file_alignment = 0;
       },
       Keep, "14 Incorrect size of image"},
      {"size of image wrapping to 0", [](PeBuilder& b) { b.size_of_image = 0xFFFFFFFFu; }, Keep,
       "14 Incorrect size of image"},
      {"headers over the first section", [](PeBuilder& b) { b.size_of_headers = 0x1200; }, Keep,
       "15 Incorrect size of headers"},
      {"section table past the end", None, [=](std::string& f) { fixture::Put16(f, kFileHeader + 16, 0xF000); },
       "16 Cannot reach section headers"},
      {"section table cut",
       None,
       [=](std::string& f) {
         // Puts the section table at 0x40 + 24 + this value, which is 20 bytes before the end of
         // the file: half of a 40-byte section header.
         fixture::Put16(f, kFileHeader + 16, static_cast<uint16_t>(f.size() - 20 - 0x40 - 24));
       },
       "25 Error reading section header"},
      {"both section sizes 0",
       [](PeBuilder& b) {
         // A raw size of 0 is written as it stands, since only all ones asks the builder to
         // compute one.
         b.sections[0].virtual_size = 0;
         b.sections[0].size_of_raw_data = 0;
         b.sections[0].data.clear();
       },
       Keep, "17 Virtual and Physical sizes of section can't be 0 at the same time"},
      {"virtual size over 2 GiB", [](PeBuilder& b) { b.sections[0].virtual_size = 0x80000001u; }, Keep,
       "18 Incorrect section address or size"},
      {"raw data past the end", None, [](std::string& f) { f.resize(f.size() - 0x100); },
       "18 Incorrect section address or size"},
      {"section past the size of image", [](PeBuilder& b) { b.size_of_image = 0x2000; }, Keep,
       "18 Incorrect section address or size"},
      {"gap between sections", [](PeBuilder& b) { b.sections[1].virtual_address += 0x1000; }, Keep,
       "22 Section table is incorrect"},
      {"raw data and virtual size 0 before another section",
       [](PeBuilder& b) { b.sections[0].virtual_size = 0; }, Keep, "22 Section table is incorrect"},
  };
  // Both kinds must give the same id and message for a fault, although their optional headers
  // differ in size.
  for (bool plus : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plus ? " (PE32+)" : " (PE32)"));
      PeBuilder b = Base(plus);
      c.shape(b);
      std::string bytes = b.Build();
      // Offsets in the patches are those of PE32; the cut NT headers and directories differ.
      if (plus && std::string(c.name) == "directories cut") {
        // PE32+ needs 136 bytes of NT headers before the directories, against 120 for PE32. The 40
        // bytes kept after them hold five of the 16 directories, so the cut falls inside the
        // array.
        bytes.resize(0x40 + 136 + 40);
      } else {
        c.patch(bytes);
      }
      // Build() is done before this, so only an exception raised while opening is compared.
      EXPECT_EQ(Rejection([&] { Open(bytes); }), c.rejection);
      ExpectScanAgrees(bytes);
    }
  }
}

TEST(PeImage, UnalignedHeaderPassesTheProbeButNotTheRead) {
  PeBuilder b = Base(false);
  b.e_lfanew = 0x42;
  std::istringstream in(b.Build());
  // False is the answer "PE32" here, not a refusal: the probe reports refusals by throwing, so
  // reaching the next line shows that it accepted offset 0x42.
  EXPECT_FALSE(pe::probe_image_kind(in));
  EXPECT_EQ(Rejection([&] { pe::open_image(in); }), "2 PE header is not DWORD-aligned");
}

TEST(PeImage, Pe32PlusHeadersCutBetweenTheProbeAndTheRead) {
  // The probe needs 120 bytes of NT headers, a PE32+ read needs 136.
  std::string bytes = Base(true).Build();
  // 130 lies between the two needs, so the probe can still tell the kind while the full read falls
  // short.
  bytes.resize(0x40 + 130);
  std::istringstream in(bytes);
  EXPECT_TRUE(pe::probe_image_kind(in));
  EXPECT_EQ(Rejection([&] { pe::open_image(in); }), "4 Error reading IMAGE_NT_HEADERS");
}

TEST(PeImage, HeaderBytesBeyondTheFile) {
  // The header copy reaches up to the unrounded raw pointer of the first section.
  PeBuilder b(false);
  // Moves the section's raw data to 0x400, leaving room for a first raw pointer of 0x3FF below the
  // end of the headers.
  b.size_of_headers = 0x400;
  b.AddSection(std::string(0x200, 'x'));
  std::string bytes = b.Build();
  // The first section header of a PE32 image, at offset 312; SizeOfRawData is at 16 in it and
  // PointerToRawData at 20.
  const size_t header = 0x40 + 24 + 224;
  fixture::Put32(bytes, header + 16, 0x100);
  // Rounded down to the file alignment this is 0x200, so the 0x100 raw bytes end at 0x300, just
  // inside the cut file. The header copy up to 0x3FF does not fit.
  fixture::Put32(bytes, header + 20, 0x3FF);
  bytes.resize(0x300);
  // The build placed the data at 0x400; with SizeOfHeaders 0x400 that is still fine.
  EXPECT_EQ(Rejection([&] { Open(bytes); }), "6 Error reading file");
  ExpectScanAgrees(bytes);
}

TEST(PeImage, HeaderBytesClaimedFarBeyondASmallFileAreRefusedWithoutRoomSetAside) {
  // Alignments of 1 GiB let the first raw pointer, and so the header copy, reach 1 GiB - 1
  // while the file is a few hundred bytes long.
  PeBuilder b(false);
  b.section_alignment = b.file_alignment = 0x40000000;
  b.size_of_headers = 0x3FFFFFFF;
  // The one section starts at 1 GiB and rounds up to another 1 GiB, which ends exactly at
  // 0x80000000.
  b.size_of_image = 0x80000000;
  fixture::Section s;
  s.virtual_address = 0x40000000;
  s.virtual_size = 0x10;
  s.size_of_raw_data = 0x10;
  s.pointer_to_raw_data = 0x3FFFFFFF;  // rounded down to 0: the raw data are the file's first bytes
  // Added by hand with empty data: Build() then writes no raw bytes at the huge pointer, and the
  // file ends after the section table at 312 + 40 = 352 bytes.
  b.sections.push_back(s);
  const std::string bytes = b.Build();
  // The case means nothing unless the file is far smaller than the header size it claims.
  ASSERT_LT(bytes.size(), 0x1000u);
  EXPECT_EQ(Rejection([&] { Open(bytes); }), "6 Error reading file");
  ExpectScanAgrees(bytes);
}

TEST(PeImage, ClosedStreamIsRejectedFirst) {
  // Opening a missing file leaves the stream failed, which is reported with id 1. The empty stream
  // below is usable, so it gets as far as the DOS header and fails there with id 2.
  std::ifstream closed("/nonexistent-folder/none.exe", std::ios::binary);
  EXPECT_EQ(Rejection([&] { pe::probe_image_kind(closed); }), "1 PE file stream is bad or closed.");
  std::istringstream empty;
  EXPECT_EQ(Rejection([&] { pe::open_image(empty); }), "2 Unable to read IMAGE_DOS_HEADER");
}

TEST(PeImage, ReadsTheImportTableOfBothKinds) {
  for (bool plus : {false, true}) {
    // Without lookup tables OriginalFirstThunk is 0 and the names have to be found through the
    // address table; the entries must come out the same.
    for (bool lookup : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (plus ? "PE32+" : "PE32") << (lookup ? "" : " without lookup table"));
      PeBuilder b(plus);
      b.AddSection(std::string(0x30, '\xCC'));
      b.AddImports(kImports, !lookup);
      const std::string bytes = b.Build();
      ExpectScanAgrees(bytes);
      std::istringstream in(bytes);
      EXPECT_EQ(pe::probe_image_kind(in), plus);
      pe::pe_image image = pe::open_image(in);
      EXPECT_EQ(image.is_pe32_plus(), plus);
      ASSERT_EQ(image.sections().size(), 2u);
      const auto modules = pe::read_import_table(image);
      ASSERT_EQ(modules.size(), 2u);
      EXPECT_EQ(modules[0].name, "KERNEL32.dll");
      // Compares two truth values: the field is zero exactly when the builder left out the lookup
      // tables.
      EXPECT_EQ(modules[0].original_first_thunk == 0, !lookup);
      ASSERT_EQ(modules[0].entries.size(), 2u);
      EXPECT_EQ(modules[0].entries[0].name, "ExitProcess");
      EXPECT_EQ(modules[0].entries[0].hint, 0x11A);
      // An import by name reports ordinal 0, and the import by ordinal below reports an empty name
      // and hint 0.
      EXPECT_EQ(modules[0].entries[0].ordinal, 0);
      EXPECT_EQ(modules[0].entries[1].name, "GetLastError");
      EXPECT_EQ(modules[0].entries[1].hint, 0x205);
      EXPECT_EQ(modules[1].name, "OLEAUT32.dll");
      ASSERT_EQ(modules[1].entries.size(), 1u);
      EXPECT_EQ(modules[1].entries[0].name, "");
      EXPECT_EQ(modules[1].entries[0].ordinal, 2);
      EXPECT_EQ(modules[1].entries[0].hint, 0);
      // The address table value is kept whole, with the ordinal flag in bit 63 or bit 31 according
      // to the kind.
      EXPECT_EQ(modules[1].entries[0].iat_value, plus ? 0x8000000000000002ull : 0x80000002ull);
    }
  }
}

// Offsets inside the import section that the fixture builder produced for kImports.
struct ImportLayout {
  size_t section_file_offset;
  uint32_t section_va;
};

ImportLayout Layout(const PeBuilder& b, const std::string& bytes) {
  // Skips the first 40-byte section header to reach that of the import section.
  const size_t header = b.SectionTableOffset() + 40 * 1;
  ImportLayout l;
  l.section_va = b.sections[1].virtual_address;
  // Reads just the low 16 bits of the raw pointer, enough for these small images, where it is
  // 0x400. The casts keep bytes of 0x80 and above from being sign-extended.
  l.section_file_offset = static_cast<uint8_t>(bytes[header + 20]) | (static_cast<uint8_t>(bytes[header + 21]) << 8);
  return l;
}

// Copies in the host's byte order, so it undoes Put32 on a little-endian host.
uint32_t Get32(const std::string& f, size_t at) {
  uint32_t v;
  memcpy(&v, f.data() + at, 4);
  return v;
}

// A zero first thunk in either table empties its module, even though the other table still lists
// the functions. The modules after it are read as usual.
TEST(PeImage, ModuleWhoseFirstThunkIsZeroHasNoEntries) {
  for (bool clear_iat : {true, false}) {
    SCOPED_TRACE(clear_iat ? "first IAT thunk 0" : "first lookup thunk 0");
    PeBuilder b = Base(false);
    std::string bytes = b.Build();
    const ImportLayout l = Layout(b, bytes);
    const uint32_t rva = Get32(bytes, l.section_file_offset + (clear_iat ? 16 : 0));
    // Turns an RVA into a file offset: the first address table is at RVA 0x2048, thus 0x400 +
    // (0x2048 - 0x2000) = 0x448. The thunks behind the cleared one stay in place.
    fixture::Put32(bytes, l.section_file_offset + (rva - l.section_va), 0);
    ExpectScanAgrees(bytes);
    pe::pe_image image = Open(bytes);
    const auto modules = pe::read_import_table(image);
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_TRUE(modules[0].entries.empty());
    EXPECT_EQ(modules[1].entries.size(), 1u);
  }
}

TEST(PeImage, NumberOfRvaAndSizes) {
  PeBuilder none = Base(false);
  // The import directory is still written in the file, but a count of 0 makes it absent. Reading
  // the imports then gives an empty list, while asking for the directory itself throws.
  none.number_of_rva_and_sizes = 0;
  pe::pe_image image = Open(none.Build());
  EXPECT_FALSE(image.properties().dir_present(1));
  EXPECT_TRUE(pe::read_import_table(image).empty());
  EXPECT_EQ(Rejection([&] { image.properties().dir_rva(1); }), "23 Specified directory does not exist");

  PeBuilder twenty = Base(true);
  // A count above 16 is cut to 16 rather than refused, so 15 is the last valid index and 16
  // already throws.
  twenty.number_of_rva_and_sizes = 20;
  pe::pe_image clamped = Open(twenty.Build());
  EXPECT_EQ(clamped.properties().get_number_of_rvas_and_sizes(), 16u);
  EXPECT_EQ(pe::read_import_table(clamped).size(), 2u);
  EXPECT_EQ(Rejection([&] { clamped.properties().dir_size(16); }), "23 Specified directory does not exist");
}

TEST(PeImage, AcceptsTheLimitsOfTheHeaderChecks) {
  PeBuilder many(false);
  // 96 is the largest count accepted; the table of malformed headers refuses 97. The 96 headers
  // end at 312 + 96 * 40 = 4152, past SizeOfHeaders, so the builder starts the raw data at 0x1200.
  for (int i = 0; i < 96; ++i) many.AddSection(std::string(0x10, 'a'));
  EXPECT_EQ(Rejection([&] { EXPECT_EQ(Open(many.Build()).sections().size(), 96u); }), "none");
  ExpectScanAgrees(many.Build());

  PeBuilder tiny(false);
  // A file alignment of 0x10 passes because the section alignment is equally small; 0x100 beside a
  // section alignment of 0x1000 is refused above.
  tiny.section_alignment = tiny.file_alignment = 0x10;
  tiny.size_of_headers = 0x200;
  fixture::Section s;
  // Set by hand, since AddSection() would place the section at 0x10, inside the 0x200 bytes of
  // headers.
  s.virtual_address = 0x400;
  s.virtual_size = 0x20;
  s.data = std::string(0x20, 'b');
  tiny.sections.push_back(s);
  EXPECT_EQ(Rejection([&] { Open(tiny.Build()); }), "none");
  ExpectScanAgrees(tiny.Build());
}

TEST(PeImage, ImportDirectoryFaults) {
  struct ImportCase {
    const char* name;
    std::function<void(PeBuilder&, std::string&)> patch;
    const char* rejection;
  };
  // Offset 0x40 + 24 + 104 is the RVA of directory 1 in PE32: 96 bytes of optional header fields,
  // then one 8-byte directory. In the second case only 16 bytes remain up to the section's end at
  // 0x1000, too few for a 20-byte descriptor.
  const ImportCase cases[] = {
      {"directory outside every section",
       [](PeBuilder& b, std::string& f) { fixture::Put32(f, 0x40 + 24 + 104, 0x9000); },
       "21 No section found by presented address"},
      {"descriptor across the end of its section",
       [](PeBuilder& b, std::string& f) { fixture::Put32(f, 0x40 + 24 + 104, b.sections[1].virtual_address + 0xFF0); },
       "24 RVA and requested data size does not exist inside section"},
  };
  for (const ImportCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeBuilder b = Base(false);
    std::string bytes = b.Build();
    c.patch(b, bytes);
    ExpectScanAgrees(bytes);
    // Opening happens outside Rejection(), so these images must pass all header checks and fail
    // only when the imports are read.
    pe::pe_image image = Open(bytes);
    EXPECT_EQ(Rejection([&] { pe::read_import_table(image); }), c.rejection);
  }
}

// The descriptors copied into the header bytes, ending at, before and past the header
// copy's last byte (0x200): a read that ends on the last byte is still the header's.
TEST(PeImage, ImportDescriptorsAtTheEndOfTheHeaderCopy) {
  struct EndCase {
    const char* name;
    uint32_t end;
    const char* rejection;
  };
  const EndCase cases[] = {
      {"ending one byte before", 0x1FF, "none"},
      {"ending on the last byte", 0x200, "none"},
      {"ending one byte past", 0x201, "21 No section found by presented address"},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    PeBuilder b = Base(false);
    std::string bytes = b.Build();
    const ImportLayout l = Layout(b, bytes);
    const uint32_t length = 20 * (static_cast<uint32_t>(kImports.size()) + 1);
    // Three descriptors take 60 bytes, so the one ending at 0x200 starts at 0x1C4, clear of the
    // section table, which ends at 0x188. Past the end by one byte, only the closing zero
    // descriptor crosses the limit.
    const uint32_t at = c.end - length;
    // Only the descriptors move. The RVAs in them still lead to names and thunks in the import
    // section.
    fixture::PutBytes(bytes, at, bytes.substr(l.section_file_offset, length));
    fixture::Put32(bytes, 0x40 + 24 + 104, at);
    pe::pe_image image = Open(bytes);
    std::vector<pe::import_module> modules;
    EXPECT_EQ(Rejection([&] { modules = pe::read_import_table(image); }), c.rejection);
    if (std::string(c.rejection) != "none") continue;
    ASSERT_EQ(modules.size(), 2u);
    EXPECT_EQ(modules[0].name, "KERNEL32.dll");
    EXPECT_EQ(modules[1].entries.size(), 1u);
  }
}

TEST(PeImage, Pe32PlusNameThunksMustFitIn32Bits) {
  // Cut to 32 bits, the first value would be 0x2000, a valid address in the import section, so a
  // lost high half would go unnoticed. The second fits in 32 bits, but the name after its 2-byte
  // hint would start at 2^32.
  for (uint64_t thunk : {0x0000000100002000ull, 0x00000000FFFFFFFEull}) {
    SCOPED_TRACE(thunk);
    PeBuilder b = Base(true);
    std::string bytes = b.Build();
    const ImportLayout l = Layout(b, bytes);
    // Both tables get the bad thunk, so the result does not depend on which one the reader
    // follows.
    for (size_t field : {0, 16}) {  // the lookup table and the address table
      const uint32_t rva = Get32(bytes, l.section_file_offset + field);
      fixture::Put64(bytes, l.section_file_offset + (rva - l.section_va), thunk);
    }
    ExpectScanAgrees(bytes);
    pe::pe_image image = Open(bytes);
    EXPECT_EQ(Rejection([&] { pe::read_import_table(image); }), "29 Incorrect import directory");
  }
}

// Descriptors that all share one address table whose thunks all name one long function: a
// few kilobytes of file that would list the name tens of thousands of times.
std::string SharedTablesImage(int descriptors, int thunks, size_t name_length) {
  PeBuilder b(false);
  const uint32_t va = b.NextVirtualAddress();
  // The tables, the module name and the hint/name entry follow one another. 16 bytes are enough
  // for "SHARED.dll" and its zero, and the zero-filled buffer supplies the closing descriptor,
  // thunk and name ends.
  const size_t iat = (descriptors + 1) * 20, module = iat + (thunks + 1) * 4, hint = module + 16;
  std::string data(hint + 2 + name_length + 1, '\0');
  fixture::PutBytes(data, module, "SHARED.dll");
  fixture::PutBytes(data, hint + 2, std::string(name_length, 'f'));
  for (int t = 0; t < thunks; ++t) fixture::Put32(data, iat + 4 * t, static_cast<uint32_t>(va + hint));
  for (int d = 0; d < descriptors; ++d) {
    fixture::Put32(data, 20 * d + 12, static_cast<uint32_t>(va + module));
    // OriginalFirstThunk stays 0, which leaves the address table as the source of the names.
    fixture::Put32(data, 20 * d + 16, static_cast<uint32_t>(va + iat));
  }
  b.AddSection(data);
  // The directory size stays 0, so the accepted image shows that the closing descriptor ends the
  // walk, not the size.
  b.directory_rva[1] = va;
  return b.Build();
}

TEST(PeImage, SharedTablesAreWalkedButNotWithoutBound) {
  // Sharing alone is allowed: two descriptors over one table each list its three functions.
  pe::pe_image twice = Open(SharedTablesImage(2, 3, 8));
  const auto modules = pe::read_import_table(twice);
  ASSERT_EQ(modules.size(), 2u);
  for (const auto& m : modules) {
    ASSERT_EQ(m.entries.size(), 3u);
    EXPECT_EQ(m.entries[2].name, "ffffffff");
  }

  // 32 * 1024 * 4000 is 131,072,000 bytes of names from a file of under 10 KB. The reader has to
  // refuse the total, since each table is well formed by itself.
  const std::string amplified = SharedTablesImage(32, 1024, 4000);  // 128 MiB of names
  ASSERT_LT(amplified.size(), 0x4000u);
  ExpectScanAgrees(SharedTablesImage(2, 3, 8));
  ExpectScanAgrees(amplified);
  pe::pe_image image = Open(amplified);
  EXPECT_EQ(Rejection([&] { pe::read_import_table(image); }), "29 Incorrect import directory");
}

// A module name at the very end of its section: with raw data covering the whole virtual
// extent there is no terminating zero; with the rest of the extent only virtual, the first
// padding byte ends it.
TEST(PeImage, ModuleNameAtTheEndOfItsSection) {
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "name runs into the padding" : "name runs to the end of the extent");
    PeBuilder b(false);
    // With both alignments at 0x200 the raw data fill the whole extent of the section, so no
    // padding follows the name. Must be set before AddSection(), which uses it for the address.
    if (!padded) b.section_alignment = b.file_alignment = 0x200;
    std::string data(0x200, '\0');
    // 16 letters from 0x1F0 fill the last bytes of the data and leave no room for a zero.
    fixture::PutBytes(data, 0x1F0, std::string(16, 'M'));
    fixture::Section& s = b.AddSection(data, padded ? 0x1000 : 0x200);
    // The section's address is known only after AddSection(), so its descriptor is filled in
    // through the returned reference: the name RVA at 12, the address table at 16.
    fixture::Put32(s.data, 12, s.virtual_address + 0x1F0);
    fixture::Put32(s.data, 16, s.virtual_address + 0x100);  // an empty address table
    b.directory_rva[1] = s.virtual_address;
    ExpectScanAgrees(b.Build());
    pe::pe_image image = Open(b.Build());
    if (padded) {
      std::vector<pe::import_module> modules;
      ASSERT_EQ(Rejection([&] { modules = pe::read_import_table(image); }), "none");
      ASSERT_EQ(modules.size(), 1u);
      EXPECT_EQ(modules[0].name, std::string(16, 'M'));
    } else {
      EXPECT_EQ(Rejection([&] { pe::read_import_table(image); }), "29 Incorrect import directory");
    }
  }
}

TEST(PeImage, ModuleNameInTheHeaderBytesIsReadFromTheHeaderCopy) {
  PeBuilder b = Base(false);
  std::string bytes = b.Build();
  const ImportLayout l = Layout(b, bytes);
  // 0x1E0 is free space between the section table, which ends at 0x188, and the end of the headers
  // at 0x200. The length 11 takes in the closing zero of the 10-letter name.
  fixture::PutBytes(bytes, 0x1E0, std::string("HDRMOD.dll", 11));
  // In the header bytes an RVA equals the file offset, so 0x1E0 serves as both.
  fixture::Put32(bytes, l.section_file_offset + 12, 0x1E0);
  ExpectScanAgrees(bytes);
  pe::pe_image image = Open(bytes);
  const auto modules = pe::read_import_table(image);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].name, "HDRMOD.dll");
  EXPECT_EQ(modules[0].entries.size(), 2u);
}

TEST(PeImage, SectionIsPaddedOnceWhenReadThroughAnRva) {
  PeBuilder b = Base(false);
  pe::pe_image image = Open(b.Build());
  const uint32_t va = b.sections[0].virtual_address;
  const pe::pe_section& s = image.sections()[0];
  // Has to come before the first rva_value() call, because reading through an RVA is what pads the
  // section.
  EXPECT_FALSE(s.padded());
  EXPECT_EQ(image.rva_value<uint32_t>(va), 0xCCCCCCCCu);
  EXPECT_EQ(s.saved_length(), 0x200);  // the raw data, file-aligned
  // The virtual size 0x30 rounded up to the section alignment, larger than the 0x200 raw bytes.
  EXPECT_EQ(s.data_length(), 0x1000u);
  // The last four bytes of the extent, which exist only as zero padding. An 8-byte read at the
  // same place would run four bytes over and is refused below.
  EXPECT_EQ(image.rva_value<uint32_t>(va + 0xFFC), 0u);
  EXPECT_EQ(s.saved_length(), 0x200);
  EXPECT_EQ(Rejection([&] { image.rva_value<uint64_t>(va + 0xFFC); }),
            "24 RVA and requested data size does not exist inside section");
  // Below the end of the header copy the value comes from there.
  EXPECT_EQ(image.rva_value<uint16_t>(0), 0x5A4D);
  // The span runs on to the end of the header copy and is not limited to the 0x10 passed as second
  // argument.
  EXPECT_EQ(image.rva_span(0x10, 0x10), image.header_data().size() - 0x10);
}

TEST(PeImage, StreamPositionAndExceptionMaskComeBackOnEveryPath) {
  std::string good = Base(false).Build();
  std::string bad = good;
  // Cuts the NT headers short, so the reader gives up in the middle of a failed read.
  bad.resize(0x40 + 100);
  for (const std::string* bytes : {&good, &bad}) {
    SCOPED_TRACE(bytes == &good ? "accepted image" : "rejected image");
    std::istringstream in(*bytes);
    // A start other than 0 shows that the position is restored and not just rewound.
    in.seekg(7);
    // With this mask a failed read would throw the stream's own exception. That type is not caught
    // below, so the reader has to keep it from escaping.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    try {
      pe::open_image(in);
    } catch (const pe::pe_exception&) {
    }
    EXPECT_EQ(in.exceptions(), std::ios::failbit | std::ios::badbit);
    // The error bits must be cleared before the mask is put back: setting a mask on a stream whose
    // failbit is still on throws at once.
    EXPECT_TRUE(in.good());
    EXPECT_EQ(static_cast<long long>(in.tellg()), 7);
  }
}

}  // namespace
