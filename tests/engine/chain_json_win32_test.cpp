#include <windows.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <random>
#include <string>
#include <vector>

#include "common/json_text.h"
#include "engine/chain_json.h"
#include "engine/process_env_library.h"
#include "support/codepage.h"
#include "tests/reference/chain_document.h"

namespace {

const LCID kEnglishUs = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);
const LCID kChinesePrc = MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT);
const LCID kJapanese = MAKELCID(MAKELANGID(LANG_JAPANESE, SUBLANG_JAPANESE_JAPAN), SORT_DEFAULT);

// Every test leaves the thread locale as it found it.
class ChainJson : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ::GetThreadLocale(); }
  void TearDown() override { ::SetThreadLocale(saved_); }
  // The ASSERT leaves only this helper, not the calling test, so a locale that cannot be set marks
  // the test failed while its body goes on.
  void UseLocale(LCID lcid) { ASSERT_TRUE(::SetThreadLocale(lcid)); }

 private:
  LCID saved_ = 0;
};

// What a host reading the UTF-16 text as JSON would see.
Json::Value ParseDocument(const std::wstring& doc) {
  Json::Value v;
  std::string errors;
  EXPECT_TRUE(ParseJsonText(doc, v, &errors)) << errors;
  return v;
}

// The thread's code page decides: what it cannot hold becomes its default character, never a
// look-alike, and a double-byte character comes back whole, also when its trail byte is 0x5C.
TEST_F(ChainJson, TextsGoThroughTheThreadCodePage) {
  struct Case {
    const char* name;
    LCID lcid;
    UINT codePage;
    std::wstring path;
    std::wstring expected;
  };
  const std::vector<Case> cases = {
      {"western, outside the code page", kEnglishUs, 1252, L"C:\\中文\\a.exe", L"C:\\??\\a.exe"},
      {"western, high byte", kEnglishUs, 1252, L"C:\\café\\ü.exe", L"C:\\café\\ü.exe"},
      {"western, no look-alikes", kEnglishUs, 1252, L"C:\\Users\\Łukasz\\Ā™中.exe", L"C:\\Users\\?ukasz\\?™?.exe"},
      {"western, dotless i", kEnglishUs, 1252, L"C:\\ıx.exe", L"C:\\?x.exe"},
      {"936", kChinesePrc, 936, L"C:\\中文\\a.exe", L"C:\\中文\\a.exe"},
      {"932 trail byte 0x5C", kJapanese, 932, L"C:\\表", L"C:\\表"},
      {"932 trail byte 0x5C before a quote", kJapanese, 932, L"表\"表\\", L"表\"表\\"},
      {"932 outside the code page", kJapanese, 932, L"a\u0E01b", L"a?b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseLocale(c.lcid);
    CPINFOEXW info = {};
    ASSERT_TRUE(::GetCPInfoExW(CP_THREAD_ACP, 0, &info));
    ASSERT_EQ(info.CodePage, c.codePage);

    ProcessItem item;
    item.ProcessPath = c.path;
    item.ProcessCommandLine = c.path + L" -x";
    std::wstring doc;
    BuildChainJson(ProcessItemArray{item}, doc);
    const Json::Value v = ParseDocument(doc);
    ASSERT_EQ(v.size(), 1u) << Utf8(doc);
    EXPECT_EQ(v[0]["ProcessPath"].asString(), Utf8(c.expected)) << Utf8(doc);
    EXPECT_EQ(v[0]["ProcessCommandLine"].asString(), Utf8(c.expected + L" -x")) << Utf8(doc);
  }
}

TEST_F(ChainJson, DoubleByteCharacterIsPrintedWhole) {
  UseLocale(kJapanese);
  ASSERT_EQ(::WideCharToMultiByte(CP_THREAD_ACP, 0, L"表", 1, nullptr, 0, nullptr, nullptr), 2);
  std::wstring doc;
  ProcessItem item;
  item.ProcessPath = L"表";
  BuildChainJson(ProcessItemArray{item}, doc);
  EXPECT_NE(doc.find(L"\"ProcessPath\" : \"表\",\n"), std::wstring::npos) << Utf8(doc);
}

TEST_F(ChainJson, LeadBytesFollowTheThreadCodePage) {
  UseLocale(kEnglishUs);
  EXPECT_TRUE(ThreadAnsiLeadBytes().none());
  UseLocale(kJapanese);
  // Taken after the second UseLocale, since the set describes the code page in force at the moment
  // of the call.
  const vex::LeadByteSet lead = ThreadAnsiLeadBytes();
  EXPECT_TRUE(lead[0x95]);
  EXPECT_TRUE(lead[0xE0]);
  EXPECT_FALSE(lead[0xB1]);  // half-width katakana is one byte
  // 0x5C can be a trail byte on 932 but never starts a pair; by itself it is an ordinary backslash
  // that needs escaping.
  EXPECT_FALSE(lead[0x5C]);
}

}  // namespace

// The document written straight from the records is byte for byte the one JsonCpp prints,
// over random chains of texts full of what needs escaping, on a single- and a double-byte
// code page.
TEST_F(ChainJson, DocumentIsTheOneJsonCppPrints) {
  const wchar_t alphabet[] = L"aZ09 \"\\/\t\n\r\b\f\x1B\x01\x7F" L"\u00E9\u00FC\u8868\u4E2D\u0E01\u00A0{}[]:,";
  std::mt19937 rng(5);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto text = [&] {
    std::wstring t(pick(12), L'a');
    for (wchar_t& c : t) c = alphabet[pick(sizeof(alphabet) / sizeof(wchar_t) - 1)];
    if (pick(6) == 0) t.push_back(L'\0');  // a zero inside the text is kept and escaped
    return t;
  };
  const uint64_t numbers[] = {0, 1, 4, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, ~uint64_t{0}, 0x01D9000000001234ull};
  for (LCID lcid : {kEnglishUs, kJapanese}) {
    UseLocale(lcid);
    for (int round = 0; round < 200; ++round) {
      ProcessItemArray chain(1 + pick(4));
      for (ProcessItem& item : chain) {
        item.ProcessId = static_cast<uint32_t>(numbers[pick(8)]);
        item.ParentProcessId = static_cast<uint32_t>(numbers[pick(8)]);
        item.ProcessUid = numbers[pick(8)];
        item.ProcessFileSize = numbers[pick(8)];
        for (vex::SharedText* t : {&item.ProcessPath, &item.ProcessWorkDirectory, &item.ProcessCommandLine,
                                &item.ProcessSignName, &item.ProcessHash, &item.ProcessImpHash,
                                &item.ProcessFileCreationTime, &item.ProcessFileChangeTime, &item.ProcessCreationTime})
          *t = text();
      }
      std::wstring doc;
      BuildChainJson(chain, doc);
      ASSERT_EQ(doc, ReferenceChainJson(chain)) << "locale " << lcid << " round " << round;
    }
  }
}
