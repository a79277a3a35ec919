#include <windows.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>
#include <vector>

#include "common/json_text.h"
#include "engine/chain_json.h"
#include "engine/process_env_library.h"
#include "support/codepage.h"

namespace {

const LCID kEnglishUs = MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT);
const LCID kChinesePrc = MAKELCID(MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), SORT_DEFAULT);
const LCID kJapanese = MAKELCID(MAKELANGID(LANG_JAPANESE, SUBLANG_JAPANESE_JAPAN), SORT_DEFAULT);

// Every test leaves the thread locale as it found it.
class ChainJson : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = ::GetThreadLocale(); }
  void TearDown() override { ::SetThreadLocale(saved_); }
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

ProcessItem Record(uint32_t pid, uint32_t parent) {
  ProcessItem item;
  item.ProcessId = pid;
  item.ParentProcessId = parent;
  item.ProcessUid = 0x01D0000000000000ull ^ pid;
  item.ProcessPath = L"C:\\p" + std::to_wstring(pid) + L".exe";
  return item;
}

TEST_F(ChainJson, OneRecordDocument) {
  UseLocale(kEnglishUs);
  ProcessItem item;
  item.ProcessId = 4321;
  item.ParentProcessId = 0xFFFFFFFFu;
  item.ProcessUid = ~uint64_t{0};
  item.ProcessPath = L"C:\\Windows\\cmd.exe";
  item.ProcessWorkDirectory = L"C:\\";
  item.ProcessCommandLine = L"cmd \"/c\"\tx\x1By";
  item.ProcessSignName = L"Signer";
  item.ProcessHash = L"0123456789abcdef0123456789abcdef";
  item.ProcessImpHash = L"";
  item.ProcessFileCreationTime = L"2020-01-02 03:04:05";
  item.ProcessFileChangeTime = L"2021-01-02 03:04:05";
  item.ProcessCreationTime = L"2022-01-02 03:04:05";
  item.ProcessFileSize = 0x8000000000000000ull;
  // Not part of the document.
  item.ParentProcessUid = 77;
  item.ParentProcessPath = L"parent-path";
  item.ParentProcessCommandLine = L"parent-cmd";
  item.ParentProcessSignName = L"parent-sign";
  item.ParentProcessHash = L"parent-hash";
  item.CreationTime = 132000000000000000ull;

  std::wstring doc = L"previous content";
  CZuProcessEnvLibrary::BuildChainJson(ProcessItemArray{item}, doc);
  EXPECT_EQ(doc,
            L"[\n"
            L"   {\n"
            L"      \"ParentProcessId\" : -1,\n"
            L"      \"ProcessCommandLine\" : \"cmd \\\"/c\\\"\\tx\\u001By\",\n"
            L"      \"ProcessCreationTime\" : \"2022-01-02 03:04:05\",\n"
            L"      \"ProcessFileChangeTime\" : \"2021-01-02 03:04:05\",\n"
            L"      \"ProcessFileCreationTime\" : \"2020-01-02 03:04:05\",\n"
            L"      \"ProcessFileSize\" : \"-9223372036854775808\",\n"
            L"      \"ProcessHash\" : \"0123456789abcdef0123456789abcdef\",\n"
            L"      \"ProcessId\" : 4321,\n"
            L"      \"ProcessImpHash\" : \"\",\n"
            L"      \"ProcessPath\" : \"C:\\\\Windows\\\\cmd.exe\",\n"
            L"      \"ProcessSignName\" : \"Signer\",\n"
            L"      \"ProcessUid\" : \"-1\",\n"
            L"      \"ProcessWorkDirectory\" : \"C:\\\\\"\n"
            L"   }\n"
            L"]\n");
}

TEST_F(ChainJson, ChainKeepsOrderAndSignedNumbers) {
  ProcessItemArray chain{Record(300, 200), Record(200, 4), Record(0x80000000u, 0xFFFFFFFEu)};
  chain[2].ProcessUid = 0xFFFFFFFFFFFFFFFBull;
  std::wstring doc;
  CZuProcessEnvLibrary::BuildChainJson(chain, doc);
  const Json::Value v = ParseDocument(doc);
  ASSERT_TRUE(v.isArray());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0]["ProcessId"].asInt(), 300);
  EXPECT_EQ(v[0]["ParentProcessId"].asInt(), 200);
  EXPECT_EQ(v[1]["ProcessId"].asInt(), 200);
  EXPECT_EQ(v[2]["ProcessId"].asInt(), -2147483647 - 1);
  EXPECT_EQ(v[2]["ParentProcessId"].asInt(), -2);
  EXPECT_EQ(v[2]["ProcessUid"].asString(), "-5");
  EXPECT_EQ(v[1]["ProcessUid"].asString(), std::to_string(0x01D0000000000000ll ^ 200));
  for (const Json::Value& o : v) EXPECT_EQ(o.size(), 13u);
}

TEST_F(ChainJson, EmptyChainIsNull) {
  std::wstring doc = L"x";
  CZuProcessEnvLibrary::BuildChainJson(ProcessItemArray{}, doc);
  EXPECT_EQ(doc, L"null\n");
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

    ProcessItem item = Record(10, 4);
    item.ProcessPath = c.path;
    item.ProcessCommandLine = c.path + L" -x";
    std::wstring doc;
    CZuProcessEnvLibrary::BuildChainJson(ProcessItemArray{item}, doc);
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
  ProcessItem item = Record(10, 4);
  item.ProcessPath = L"表";
  CZuProcessEnvLibrary::BuildChainJson(ProcessItemArray{item}, doc);
  EXPECT_NE(doc.find(L"\"ProcessPath\" : \"表\",\n"), std::wstring::npos) << Utf8(doc);
}

TEST_F(ChainJson, LeadBytesFollowTheThreadCodePage) {
  UseLocale(kEnglishUs);
  EXPECT_TRUE(ThreadAnsiLeadBytes().none());
  UseLocale(kJapanese);
  const vex::LeadByteSet lead = ThreadAnsiLeadBytes();
  EXPECT_TRUE(lead[0x95]);
  EXPECT_TRUE(lead[0xE0]);
  EXPECT_FALSE(lead[0xB1]);  // half-width katakana is one byte
  EXPECT_FALSE(lead[0x5C]);
}

}  // namespace
