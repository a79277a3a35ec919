#include "intake/action_record.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/action_record_builder.h"

namespace {

void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutUnits(std::vector<uint8_t>& bytes, size_t offset, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[offset + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    bytes[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// A record laid out byte by byte at the monitor's offsets reads back through the fields.
TEST(ActionRecord, FieldsReadFromTheMonitorsByteOffsets) {
  std::vector<uint8_t> bytes(kActionRecordSize, 0xCC);
  PutU32(bytes, 4, 40);
  PutU32(bytes, 16, 0x12345678);
  PutU32(bytes, 20, 0x9ABCDEF0);
  const std::u16string path = u"C:\\Windows\\notepad.exe";
  const std::u16string cmd = u"notepad.exe \u4E2D\u6587.txt";
  const std::u16string dir = u"C:\\Users\\u";
  PutUnits(bytes, 28, path + u'\0');
  PutUnits(bytes, 2628, cmd + u'\0');
  PutUnits(bytes, 6756, dir + u'\0');
  PutU32(bytes, 7812, 0x11223344);
  PutU32(bytes, 7816, 0x55667788);

  ActionRecord r;
  memcpy(&r, bytes.data(), sizeof(r));
  EXPECT_EQ(r.ActionCode, 40u);
  EXPECT_EQ(r.ProcessId, 0x12345678u);
  EXPECT_EQ(r.ParentProcessId, 0x9ABCDEF0u);
  EXPECT_EQ(ActionImagePath(r), Wide(path));
  EXPECT_EQ(ActionCommandLine(r), Wide(cmd));
  EXPECT_EQ(ActionWorkDirectory(r), Wide(dir));
  const uint64_t uid = r.ProcessUid;  // packed field: read by value
  EXPECT_EQ(uid, 0x5566778811223344ull);
}

struct SpanCase {
  const char* name;
  size_t pathUnits;     // units of 'p' written into the image path span (no terminator if full)
  size_t commandUnits;  // units of 'c' into the command line span
  size_t dirUnits;      // units of 'd' into the working directory span
};

// Each text stops at its terminator or at the end of its own span, never in the next field.
TEST(ActionRecord, TextsAreBoundedByTheirSpans) {
  const SpanCase cases[] = {
      {"short texts", 3, 5, 7},
      {"empty texts", 0, 0, 0},
      {"path fills its span", kActionImagePathUnits, 4, 2},
      {"command line fills its span", 1, kActionCommandLineUnits, 2},
      {"directory fills its span", 1, 2, kActionWorkDirectoryUnits},
      {"all spans full", kActionImagePathUnits, kActionCommandLineUnits, kActionWorkDirectoryUnits},
  };
  for (const SpanCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ActionRecord> r = StartRecord(1, 2, L"", 0xFEEDFACECAFEBEEFull);
    for (size_t i = 0; i < c.pathUnits; ++i) r->ImagePath[i] = u'p';
    for (size_t i = 0; i < c.commandUnits; ++i) r->CommandLine[i] = u'c';
    for (size_t i = 0; i < c.dirUnits; ++i) r->WorkDirectory[i] = u'd';
    EXPECT_EQ(ActionImagePath(*r), std::wstring(c.pathUnits, L'p'));
    EXPECT_EQ(ActionCommandLine(*r), std::wstring(c.commandUnits, L'c'));
    EXPECT_EQ(ActionWorkDirectory(*r), std::wstring(c.dirUnits, L'd'));
    const uint64_t uid = r->ProcessUid;
    EXPECT_EQ(uid, 0xFEEDFACECAFEBEEFull);
  }
}

TEST(ActionRecord, TextEndsAtTheFirstZero) {
  const uint16_t span[6] = {u'a', u'b', 0, u'c', u'd', 0};
  EXPECT_EQ(BoundedTextLength(span, 6), 2u);
  EXPECT_EQ(ReadBoundedText(span, 6), L"ab");
  EXPECT_EQ(ReadBoundedText(span, 1), L"a");
  EXPECT_EQ(ReadBoundedText(span, 0), L"");
}

}  // namespace
