// JSON strings and version resources as procenv writes and reads them.
#include <gtest/gtest.h>

#include <cwchar>
#include <vector>

#include "procenv/json_out.h"
#include "procenv/version_info.h"

using namespace procenv;

namespace {

TEST(ProcenvJson, StringsEscapeWhatJsonRequiresAndKeepTheRest) {
  struct Case {
    std::wstring text;
    std::wstring json;
  };
  const Case cases[] = {
      {L"", L"\"\""},
      {L"C:\\a \"b\".exe", L"\"C:\\\\a \\\"b\\\".exe\""},
      {L"\t\n\r\b\f", L"\"\\t\\n\\r\\b\\f\""},
      {std::wstring(L"a\x01z", 3), L"\"a\\u0001z\""},
      {std::wstring(1, L'\0'), L"\"\\u0000\""},
      {L"\u7a0b\u5e8f", L"\"\u7a0b\u5e8f\""},  // kept as text: the console writes UTF-8
      {L"/", L"\"/\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "expected " << std::string(c.json.begin(), c.json.end()));
    EXPECT_EQ(JsonString(c.text), c.json);
  }
}

TEST(ProcenvJson, KeysAndIdsTakeTheModulesSignedForms) {
  EXPECT_EQ(JsonKey(~0ull), L"\"-1\"");
  EXPECT_EQ(JsonKey(133000000000000123ull), L"\"133000000000000123\"");
  EXPECT_EQ(JsonProcessId(0xFFFFFFFFu), L"-1");
  EXPECT_EQ(JsonProcessId(1234), L"1234");
  EXPECT_EQ(JsonObject().Raw(L"a", L"1").String(L"b", L"x").Null(L"c").Bool(L"d", false).Text(),
            L"{\"a\":1,\"b\":\"x\",\"c\":null,\"d\":false}");
  EXPECT_EQ(JsonArray(std::vector<std::wstring>{}), L"[]");
  EXPECT_EQ(JsonArray(std::vector<std::wstring>{L"1", L"{}"}), L"[1,{}]");
}

// A VS_VERSIONINFO block as the resource compiler lays it out, with the fixed part only.
std::vector<uint8_t> VersionBlock(uint32_t ms, uint32_t ls, uint32_t signature = 0xFEEF04BD) {
  std::vector<uint8_t> b;
  auto word = [&](uint16_t w) {
    b.push_back(static_cast<uint8_t>(w));
    b.push_back(static_cast<uint8_t>(w >> 8));
  };
  auto dword = [&](uint32_t d) {
    word(static_cast<uint16_t>(d));
    word(static_cast<uint16_t>(d >> 16));
  };
  word(0);   // length, set below
  word(52);  // value length
  word(0);   // binary
  for (const char* k = "VS_VERSION_INFO"; *k; ++k) word(static_cast<uint16_t>(*k));
  word(0);
  while (b.size() % 4) b.push_back(0);
  dword(signature);
  dword(0x00010000);
  dword(ms);
  dword(ls);
  dword(ms);
  dword(ls);
  for (int i = 0; i < 7; ++i) dword(0);
  b[0] = static_cast<uint8_t>(b.size());
  b[1] = static_cast<uint8_t>(b.size() >> 8);
  return b;
}

TEST(ProcenvVersion, TheFixedFileVersionIsReadFromTheResource) {
  auto ok = VersionBlock(0x00010002, 0x00030000);
  auto v = ParseVersionResource(ok.data(), ok.size());
  ASSERT_TRUE(v);
  EXPECT_EQ(VersionText(*v), L"1.2.3");
  auto four = VersionBlock(0x00020000, 0x00000007);
  EXPECT_EQ(VersionText(ParseVersionResource(four.data(), four.size()).value()), L"2.0.0.7");

  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  auto wrongKey = ok;
  wrongKey[6] = 'X';
  auto longer = ok;
  longer[0] = static_cast<uint8_t>(ok.size() + 4);
  const Case refused[] = {
      {"a wrong signature", VersionBlock(0x00010000, 0, 0xDEADBEEF)},
      {"another key", wrongKey},
      {"a length beyond the data", longer},
      {"a cut block", std::vector<uint8_t>(ok.begin(), ok.begin() + 60)},
      {"nothing", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(ParseVersionResource(c.bytes.data(), c.bytes.size()));
  }
}

}  // namespace
