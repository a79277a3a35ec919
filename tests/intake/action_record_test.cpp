#include "intake/action_record.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "common/action_record_builder.h"
#include "intake/queued_action.h"

namespace {

// Least significant byte first, so 40 is stored as 28 00 00 00 in hex. There is no bounds check:
// offset + 3 must lie inside bytes.
void PutU32(std::vector<uint8_t>& bytes, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Stores each unit low byte first, so 0x4E2D becomes 2D 4E. No terminator is added; callers append
// u'\0' to the text themselves.
void PutUnits(std::vector<uint8_t>& bytes, size_t offset, const std::u16string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    bytes[offset + 2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
    bytes[offset + 2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
}

// Converts unit by unit, which is enough because wchar_t is 16 bits wide on Windows.
std::wstring Wide(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

// A record laid out byte by byte at the monitor's offsets reads back through the fields.
TEST(ActionRecord, FieldsReadFromTheMonitorsByteOffsets) {
  // The nonzero filler makes a text that misses its terminator run on into 0xCC units, where a
  // zeroed buffer would hide the mistake.
  std::vector<uint8_t> bytes(kActionRecordSize, 0xCC);
  PutU32(bytes, 4, 40);
  PutU32(bytes, 16, 0x12345678);
  PutU32(bytes, 20, 0x9ABCDEF0);
  const std::u16string path = u"C:\\Windows\\notepad.exe";
  const std::u16string cmd = u"notepad.exe \u4E2D\u6587.txt";
  const std::u16string dir = u"C:\\Users\\u";
  // The path at 28 and the command line at 2628 lie 2600 bytes apart, so the path has room for at
  // most 1300 units.
  PutUnits(bytes, 28, path + u'\0');
  PutUnits(bytes, 2628, cmd + u'\0');
  PutUnits(bytes, 6756, dir + u'\0');
  // The two halves of one 64-bit key, low half first. Offset 7812 is 4 past a multiple of 8, so
  // the field is not naturally aligned.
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
    // The record's own texts, read straight from the spans.
    EXPECT_EQ(ActionImagePathText(*r), std::wstring(c.pathUnits, L'p'));
    EXPECT_EQ(ActionCommandLineText(*r), std::wstring(c.commandUnits, L'c'));
    EXPECT_EQ(ActionWorkDirectoryText(*r), std::wstring(c.dirUnits, L'd'));
    EXPECT_EQ(ActionImagePathText(*r).size(), c.pathUnits) << "the text holds no unit past its span";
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
  EXPECT_EQ(ReadBoundedSharedText(span, 6), L"ab");
  EXPECT_EQ(ReadBoundedSharedText(span, 1), L"a");
  EXPECT_TRUE(ReadBoundedSharedText(span, 0).empty());
}

// The queue's packed copy: what record assembly reads of the expanded record equals what it
// reads of the monitor's, and the block holds those texts and no more.
TEST(QueuedAction, PacksWhatIsReadAndExpandsToTheSameReading) {
  struct Case {
    const char* name;
    uint32_t code;
    SpanCase spans;
    // Units of all three texts together, terminators not counted: 3 + 5 + 7 = 15, which adds 30
    // bytes to the packed size.
    size_t textUnitsKept;
  };
  const Case cases[] = {
      {"short texts", kActionProcessStart, {"", 3, 5, 7}, 15},
      {"empty texts", kActionProcessStart, {"", 0, 0, 0}, 0},
      {"path fills its span, no terminator", kActionProcessStart, {"", kActionImagePathUnits, 4, 2},
       kActionImagePathUnits + 6},
      {"directory fills its span up to the key", kActionProcessStart, {"", 1, 2, kActionWorkDirectoryUnits},
       3 + kActionWorkDirectoryUnits},
      {"all spans full", kActionProcessStart,
       {"", kActionImagePathUnits, kActionCommandLineUnits, kActionWorkDirectoryUnits},
       kActionImagePathUnits + kActionCommandLineUnits + kActionWorkDirectoryUnits},
      {"exit record: ids only", kActionProcessExit, {"", 30, 40, 50}, 0},
      {"foreign code: ids only", 7, {"", 30, 40, 50}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ActionRecord> r = StartRecord(0x1234, 0x5678, L"", 0xFEEDFACECAFEBEEFull);
    r->ActionCode = c.code;
    memset(r->MonitorHeader, 0xA5, sizeof(r->MonitorHeader));  // never read, never kept
    // The repeating run from 'p' to 'v' exposes a copy that is shifted or out of order, which a
    // constant fill would hide.
    for (size_t i = 0; i < c.spans.pathUnits; ++i) r->ImagePath[i] = static_cast<uint16_t>(u'p' + (i % 7));
    for (size_t i = 0; i < c.spans.commandUnits; ++i) r->CommandLine[i] = u'c';
    for (size_t i = 0; i < c.spans.dirUnits; ++i) r->WorkDirectory[i] = 0x4E2D;

    const size_t size = PackedActionSize(*r);
    EXPECT_EQ(size, sizeof(QueuedAction) + 2 * c.textUnitsKept);
    // Whole 64-bit words keep the block aligned for QueuedAction, and adding 7 rounds up: 30 bytes
    // would take 4 words.
    std::vector<uint64_t> block((size + 7) / 8);
    const QueuedAction* packed = PackAction(*r, block.data());
    memset(r->WorkDirectory, 0, sizeof(r->WorkDirectory));  // the monitor reuses its buffer

    std::unique_ptr<ActionRecord> expanded(new ActionRecord);
    // Nonzero garbage shows whatever ExpandAction fails to write, such as a text's terminator or
    // the zeroed header.
    memset(expanded.get(), 0xEE, sizeof(ActionRecord));
    ExpandAction(*packed, *expanded);
    EXPECT_EQ(expanded->ActionCode, c.code);
    EXPECT_EQ(expanded->ProcessId, 0x1234u);
    EXPECT_EQ(expanded->ParentProcessId, 0x5678u);
    const uint64_t uid = expanded->ProcessUid;
    EXPECT_EQ(uid, 0xFEEDFACECAFEBEEFull);
    EXPECT_EQ(expanded->MonitorHeader[0], 0u);
    if (c.code == kActionProcessStart) {
      std::wstring path;
      for (size_t i = 0; i < c.spans.pathUnits; ++i) path += static_cast<wchar_t>(u'p' + (i % 7));
      EXPECT_EQ(ActionImagePath(*expanded), path);
      EXPECT_EQ(ActionCommandLine(*expanded), std::wstring(c.spans.commandUnits, L'c'));
      EXPECT_EQ(ActionWorkDirectory(*expanded), std::wstring(c.spans.dirUnits, static_cast<wchar_t>(0x4E2D)));
    } else {
      EXPECT_EQ(ActionImagePath(*expanded), L"");
      EXPECT_EQ(ActionCommandLine(*expanded), L"");
      EXPECT_EQ(ActionWorkDirectory(*expanded), L"");
    }
  }
}

}  // namespace
