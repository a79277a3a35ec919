// The chain document's members, order and numbers; its texts here are ASCII, the same in every
// code page (the code page's own part is in chain_json_win32_test.cpp).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json_text.h"
#include "common/process_item_builder.h"
#include "engine/chain_json.h"
#include "engine/process_env_library.h"
#include "tests/reference/chain_document.h"

namespace {

// What a host reading the UTF-16 text as JSON would see.
Json::Value ParseDocument(const std::wstring& doc) {
  // Stays null if the text cannot be parsed, so a caller's later checks on size or members fail as
  // well.
  Json::Value v;
  std::string errors;
  // An ASSERT macro needs a function returning void, so a parse error is only recorded here and
  // the caller carries on with v.
  EXPECT_TRUE(ParseJsonText(doc, v, &errors)) << errors;
  return v;
}

// The uid holds the id in its low bits, so records with different ids get different uids and a
// test can recompute them: id 200 gives 0x01D00000000000C8. Texts not set here stay empty but
// still count as members of the document.
ProcessItem Record(uint32_t pid, uint32_t parent) {
  ProcessItem item;
  item.ProcessId = pid;
  item.ParentProcessId = parent;
  item.ProcessUid = 0x01D0000000000000ull ^ pid;
  item.ProcessPath = L"C:\\p" + std::to_wstring(pid) + L".exe";
  return item;
}

TEST(ChainDocument, OneRecordDocument) {
  ProcessItem item = FullRecord();
  item.ProcessId = 4321;
  item.ParentProcessId = 0xFFFFFFFFu;
  item.ProcessUid = ~uint64_t{0};
  item.ProcessCommandLine = L"cmd \"/c\"\tx\x1By";
  item.ProcessImpHash = L"";
  item.ProcessFileSize = 0x8000000000000000ull;
  // Not part of the document, beside the parent's texts FullRecord sets.
  item.ParentProcessUid = 77;
  item.CreationTime = 132000000000000000ull;

  std::wstring doc = L"previous content";
  BuildChainJson(ProcessItemArray{item}, doc);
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
            L"      \"ProcessSignName\" : \"Signer Ltd\",\n"
            L"      \"ProcessUid\" : \"-1\",\n"
            L"      \"ProcessWorkDirectory\" : \"C:\\\\\"\n"
            L"   }\n"
            L"]\n");
}

TEST(ChainDocument, ChainKeepsOrderAndSignedNumbers) {
  ProcessItemArray chain{Record(300, 200), Record(200, 4), Record(0x80000000u, 0xFFFFFFFEu)};
  chain[2].ProcessUid = 0xFFFFFFFFFFFFFFFBull;
  std::wstring doc;
  BuildChainJson(chain, doc);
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

TEST(ChainDocument, EmptyChainIsNull) {
  std::wstring doc = L"x";
  BuildChainJson(ProcessItemArray{}, doc);
  EXPECT_EQ(doc, L"null\n");
}

}  // namespace
