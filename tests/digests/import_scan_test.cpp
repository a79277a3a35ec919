// The import hash scan against the full reader: the same answer for every image, mangled ones
// included, while reading only the bytes the hash needs.
#include <gtest/gtest.h>

#include <stdint.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "digests/import_outcome.h"
#include "digests/pe_builder.h"

namespace {

using fixture::ImportModule;
using fixture::PeBuilder;

const std::string kLongModule = std::string(300, 'L') + ".DLL";

// Images whose walks take the different roads: tables by ordinal, no lookup table, a module
// without entries, bytes above 0x7F, a module name too long to be kept, PE32+.
std::vector<std::string> BaseImages() {
  const std::vector<std::vector<ImportModule>> sets = {
      {{"KERNEL32.dll", {{"ExitProcess", 0x11A}, {"GetLastError", 0x205}}}, {"OLEAUT32.dll", {{"", 2}, {"", 9999}}}},
      {{"WSOCK32.dll", {{"", 23}}}, {"empty.dll", {}}, {"ws2_32.DLL", {{"", 151}, {"send", 3}}}},
      {{"\xC3\x89T.ocx", {{"F\xE9Z", 0}}}, {kLongModule, {{"LongOne", 1}, {"", 7}}}, {"drv.SYS", {{"", 0}}}},
  };
  std::vector<std::string> images;
  for (bool plus : {false, true}) {
    for (bool lookup : {true, false}) {
      for (const auto& modules : sets) {
        PeBuilder b(plus);
        b.AddSection(std::string(0x30, '\xCC'));
        b.AddImports(modules, !lookup);
        images.push_back(b.Build());
      }
    }
    PeBuilder shifted(plus);  // NT headers at an offset that is a multiple of 4 but not of 8
    shifted.e_lfanew = 0x44;
    shifted.AddImports(sets[0]);
    images.push_back(shifted.Build());
  }
  return images;
}

// One to three changes: bytes set at random, a 32-bit field set to a value that lands near
// the edges the reader checks, or the file cut short.
std::string Mutant(const std::string& base, std::mt19937& rng) {
  std::string m = base;
  const uint32_t edges[] = {0, 1, 2, 0x1F0, 0x200, 0x1000, 0x1FFC, 0x2000, 0x2FFE, 0x3000, 0x7FFFFFFF, 0xFFFFFFFF};
  const int changes = 1 + static_cast<int>(rng() % 3);
  for (int c = 0; c < changes; ++c) {
    // Half the changes go to the headers and section table, where most checks are.
    const size_t limit = (rng() % 2) ? std::min<size_t>(m.size(), 0x400) : m.size();
    if (limit < 4) break;
    switch (rng() % 4) {
      case 0:
        m[rng() % limit] = static_cast<char>(rng());
        break;
      case 1:
      case 2:
        fixture::Put32(m, (rng() % (limit - 3)) & ~size_t{3}, edges[rng() % (sizeof edges / sizeof edges[0])] + (rng() % 3));
        break;
      default:
        m.resize(rng() % m.size());
        break;
    }
  }
  return m;
}

TEST(ImportScan, MangledImagesGetTheFullReadersAnswer) {
  std::mt19937 rng(20261223);
  std::map<std::string, int> seen;
  for (const std::string& base : BaseImages()) {
    ASSERT_EQ(fixture::ScanOutcome(base), fixture::FullReaderOutcome(base));
    for (int i = 0; i < 1500; ++i) {
      const std::string m = Mutant(base, rng);
      const std::string full = fixture::FullReaderOutcome(m);
      if (full == "failed") continue;
      ++seen[full.rfind("hash ", 0) == 0 ? "hash" : full];
      const std::string scan = fixture::ScanOutcome(m);
      if (scan != full) {
        std::ostringstream hex;
        for (unsigned char ch : m) hex << std::hex << static_cast<int>(ch) << ' ';
        FAIL() << "scan: " << scan << "\nfull: " << full << "\nimage: " << hex.str();
      }
    }
  }
  // The mutants reach the walk's answers and many of the reader's rejections.
  EXPECT_GT(seen["hash"], 100);
  EXPECT_GE(seen.size(), 12u);
}

#ifdef _WIN32
#include "common/platform.h"
#endif

// Real images: the system's own DLLs, 32-bit and, on a 64-bit Windows, 64-bit (through
// Sysnative, for a 32-bit program): Wine's PE builds under Wine, Microsoft's on Windows, whose
// system folder holds thousands (the first 600 by name of each folder, images up to 64 MiB).
// Natively, Wine's DLLs where the build machine has them.
std::vector<std::filesystem::path> SystemImageFolders() {
#ifdef _WIN32
  std::vector<std::filesystem::path> folders = {SystemFolder32()};
  if (RunningUnderWow64()) folders.push_back(SystemFolder64());
  return folders;
#else
  return {"/usr/lib/i386-linux-gnu/wine/i386-windows", "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows"};
#endif
}

TEST(ImportScan, RealImagesGetTheFullReadersAnswer) {
  int compared = 0, hashed = 0;
  for (const std::filesystem::path& folder : SystemImageFolders()) {
    SCOPED_TRACE(folder.string());
    std::error_code error;
    std::vector<std::filesystem::path> images;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
      std::error_code sizeError;
      if (!entry.is_regular_file(sizeError) || entry.path().extension() != ".dll") continue;
      if (entry.file_size(sizeError) > (64u << 20) || sizeError) continue;
      images.push_back(entry.path());
    }
    std::sort(images.begin(), images.end());
    if (images.size() > 600) images.resize(600);
#ifdef _WIN32
    // Every Windows has its system folders: none to read is a fault of the walk, not a skip.
    EXPECT_FALSE(images.empty()) << "no DLLs found";
#endif
    for (const auto& image : images) {
      std::ifstream in(image, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      const std::string full = fixture::FullReaderOutcome(bytes.str());
      EXPECT_EQ(fixture::ScanOutcome(bytes.str()), full) << image;
      ++compared;
      hashed += full.rfind("hash ", 0) == 0 ? 1 : 0;
    }
  }
  if (compared == 0) GTEST_SKIP() << "no Wine DLLs on this build machine";
  EXPECT_GT(hashed, compared / 2);
}

// A stream that counts what is read from it.
class CountingSource final : public pe::byte_source {
 public:
  explicit CountingSource(const std::string& bytes) : in_(bytes), inner_(in_) {}
  bool usable() override { return inner_.usable(); }
  bool length(uint64_t& out) override { return inner_.length(out); }
  bool read_at(uint64_t offset, void* out, uint32_t n) override {
    read_ += n;
    return inner_.read_at(offset, out, n);
  }
  uint64_t read() const { return read_; }

 private:
  std::istringstream in_;
  pe::stream_source inner_;
  uint64_t read_ = 0;
};

TEST(ImportScan, ReadsTheHeadersAndTheImportDataNotTheSections) {
  // 4 MiB of code before the imports, and 96 sections that all claim the same raw data: the
  // full reader holds that data 96 times over.
  PeBuilder big(false);
  big.AddSection(std::string(4 << 20, '\xCC'));
  big.AddImports({{"KERNEL32.dll", {{"ExitProcess", 1}}}});

  PeBuilder shared(false);
  shared.section_alignment = shared.file_alignment = 0x10000;
  shared.size_of_headers = 0x400;
  for (int i = 0; i < 96; ++i) {
    fixture::Section s;
    s.virtual_address = 0x10000u * (i + 1);
    s.virtual_size = 0x10000;
    s.size_of_raw_data = 0x10000;
    s.pointer_to_raw_data = 0x10000;
    if (i == 0) s.data = std::string(0x10000, 'd');
    shared.sections.push_back(s);
  }

  for (const PeBuilder* b : {&big, &shared}) {
    SCOPED_TRACE(b == &big ? "large code section" : "sections sharing their raw data");
    const std::string bytes = b->Build();
    CountingSource source(bytes);
    std::vector<uint8_t> pages(pe::scan_buffer_bytes(bytes.size()));
    uint8_t digest[16];
    const int result = pe::import_hash_scan(source, pages.data(), static_cast<uint32_t>(pages.size()), digest);
    EXPECT_EQ(fixture::Outcome(result, digest), fixture::FullReaderOutcome(bytes));
    EXPECT_LE(pages.size(), bytes.size());
    EXPECT_LT(source.read(), 4 * pe::kScanCacheBytes) << "of " << bytes.size() << " bytes";
  }
}

// Descriptors copied into the header bytes, ending before, on and past the last byte of the
// header copy (0x200): the two that end inside it hash as the image with them in its section.
TEST(ImportScan, DescriptorsEndingOnTheLastHeaderByteAreRead) {
  PeBuilder b(false);
  b.AddSection(std::string(0x30, '\xCC'));
  b.AddImports({{"KERNEL32.dll", {{"ExitProcess", 0x11A}}}, {"OLEAUT32.dll", {{"", 2}}}});
  const std::string base = b.Build();
  const std::string expected = fixture::ScanOutcome(base);
  ASSERT_EQ(expected.rfind("hash ", 0), 0u) << expected;
  const size_t table = b.SectionTableOffset() + 40 * 1;
  const uint32_t descriptors = static_cast<uint8_t>(base[table + 20]) | (static_cast<uint8_t>(base[table + 21]) << 8);
  const uint32_t length = 3 * 20;
  const struct {
    uint32_t end;
    bool hashed;
  } cases[] = {{0x1FF, true}, {0x200, true}, {0x201, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    std::string bytes = base;
    fixture::PutBytes(bytes, c.end - length, base.substr(descriptors, length));
    fixture::Put32(bytes, 0x40 + 24 + 104, c.end - length);
    EXPECT_EQ(fixture::FullReaderOutcome(bytes), c.hashed ? expected : "rejected 21");
    EXPECT_EQ(fixture::ScanOutcome(bytes), c.hashed ? expected : "rejected 21");
  }
}

TEST(ImportScan, StreamComesBackWithItsMaskAndPosition) {
  PeBuilder b(false);
  b.AddImports({{"a.dll", {{"F", 0}}}});
  const std::string good = b.Build();
  for (const std::string& bytes : {good, good.substr(0, 0x50)}) {
    SCOPED_TRACE(bytes.size());
    std::istringstream in(bytes);
    in.exceptions(std::ios::failbit | std::ios::badbit);
    std::string text = "untouched";
    EXPECT_EQ(ImportHashOfStream(in, text), bytes.size() > 0x50);
    EXPECT_EQ(in.exceptions(), std::ios::failbit | std::ios::badbit);
    EXPECT_TRUE(in.good());
    EXPECT_EQ(static_cast<long long>(in.tellg()), 0);
    if (bytes.size() == 0x50) {
      EXPECT_EQ(text, "untouched");
    }
  }
}

}  // namespace
