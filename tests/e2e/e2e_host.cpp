/*
 * Asks the module for process chains and reduces each answer to its process ids, in the order
 * given. The Chain functions make the call, by process id or by uid, and pass a successful result
 * to IdsOfJson or IdsOfList, which also hand it back through FreeResult. A failed query gives an
 * empty vector, just as an empty chain does.
 */
#include "e2e/e2e_host.h"

#include <json/json.h>

namespace e2e {

namespace {

std::vector<uint32_t> IdsOfJson(IProcessEnv* env, wchar_t* block, std::wstring* text) {
  std::vector<uint32_t> ids;
  // Copied first, since block must not be read after FreeResult.
  std::wstring wide = block;
  // The block is zero-filled past the text: 2 * L + 8 bytes, four zero units at the end.
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(L'\0', block[wide.size() + i]);
  env->FreeResult(block);
  if (text) *text = wide;
  std::string narrow;
  // Ids and JSON syntax are ASCII, so text with other characters still parses: 0x4E2D becomes '?'
  // here, while the caller's copy keeps it.
  for (wchar_t c : wide) narrow += static_cast<char>(c < 0x80 ? c : '?');
  Json::Value root;
  Json::Reader reader;
  if (!reader.parse(narrow, root) || !root.isArray()) {
    ADD_FAILURE() << "not a JSON array: " << narrow;
    return ids;
  }
  for (const Json::Value& entry : root) ids.push_back(static_cast<uint32_t>(entry["ProcessId"].asInt()));
  return ids;
}

std::vector<uint32_t> IdsOfList(IProcessEnv* env, ProcessEntryList* list, std::vector<uint64_t>* parentUids) {
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < list->Count; ++i) {
    ids.push_back(list->Entries[i].ProcessId);
    // Appended in step with ids, so parentUids[i] belongs to ids[i] when the vector comes in
    // empty.
    if (parentUids) parentUids->push_back(list->Entries[i].ParentProcessUid);
  }
  env->FreeResult(list);
  return ids;
}

}  // namespace

std::vector<uint32_t> ChainFromJson(IProcessEnv* env, uint32_t pid, std::wstring* text) {
  wchar_t* block = nullptr;
  if (env->GetProcessChainJson(pid, &block) != 0) {
    EXPECT_EQ(nullptr, block);
    return {};
  }
  return IdsOfJson(env, block, text);
}

std::vector<uint32_t> ChainFromJsonByUid(IProcessEnv* env, uint64_t uid) {
  wchar_t* block = nullptr;
  if (env->GetProcessChainJsonByUid(uid, &block) != 0) return {};
  return IdsOfJson(env, block, nullptr);
}

std::vector<uint32_t> ChainFromList(IProcessEnv* env, uint32_t pid) {
  ProcessEntryList* list = nullptr;
  if (env->GetProcessChainList(pid, &list) != 0) {
    EXPECT_EQ(nullptr, list);
    return {};
  }
  return IdsOfList(env, list, nullptr);
}

std::vector<uint32_t> ChainFromListByUid(IProcessEnv* env, uint64_t uid, std::vector<uint64_t>* parentUids) {
  ProcessEntryList* list = nullptr;
  if (env->GetProcessChainListByUid(uid, &list) != 0) return {};
  return IdsOfList(env, list, parentUids);
}

}  // namespace e2e
