#include "module/process_env_queries.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/process_env_library.h"
#include "engine/process_item.h"

namespace {

std::atomic<QueryBlockAllocator> g_blockAllocator{nullptr};

void* AllocateBlock(size_t bytes) noexcept {
  const QueryBlockAllocator allocator = g_blockAllocator.load();
  return allocator ? allocator(bytes) : std::malloc(bytes);
}

// At most N - 1 characters and a terminator; the field's bytes after the terminator keep
// whatever the caller put there.
template <size_t N>
void WriteText(wchar_t (&field)[N], const std::wstring& text) noexcept {
  const size_t count = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), count * sizeof(wchar_t));
  field[count] = L'\0';
}

// The shared first part of ProcessEntry and ProcessDetail; reserved words are not touched.
template <typename Record>
void WriteIdentity(Record& out, const ProcessItem& item, bool withParentUid) noexcept {
  out.ProcessId = item.ProcessId;
  out.ProcessUid = item.ProcessUid;
  out.ParentProcessId = item.ParentProcessId;
  if (withParentUid) out.ParentProcessUid = item.ParentProcessUid;
  WriteText(out.ProcessPath, item.ProcessPath);
  WriteText(out.ProcessWorkDirectory, item.ProcessWorkDirectory);
  WriteText(out.ProcessCommandLine, item.ProcessCommandLine);
}

void WriteDetail(ProcessDetail& out, const ProcessItem& item) noexcept {
  WriteIdentity(out, item, true);
  WriteText(out.ProcessSignName, item.ProcessSignName);
  WriteText(out.ProcessHash, item.ProcessHash);
  out.ProcessFileSize = item.ProcessFileSize;
  WriteText(out.ProcessImpHash, item.ProcessImpHash);
  WriteText(out.ProcessFileCreationTime, item.ProcessFileCreationTime);
  WriteText(out.ProcessFileChangeTime, item.ProcessFileChangeTime);
  WriteText(out.ProcessCreationTime, item.ProcessCreationTime);
  WriteText(out.ParentProcessPath, item.ParentProcessPath);
  WriteText(out.ParentProcessCommandLine, item.ParentProcessCommandLine);
  WriteText(out.ParentProcessSignName, item.ParentProcessSignName);
  WriteText(out.ParentProcessHash, item.ParentProcessHash);
}

// Runs the engine's chain query; false for no start record, a failed query or an empty chain.
template <typename ChainQuery>
bool CollectChain(ChainQuery&& query, ProcessItemArray& chain) {
  return query(chain) != 0 && !chain.empty();
}

template <typename ChainQuery>
int32_t ChainAsJson(ChainQuery&& query, wchar_t** json) {
  if (!json) return 1;
  *json = nullptr;
  std::wstring text;
  {
    ProcessItemArray chain;
    if (!CollectChain(query, chain)) return 1;
    CZuProcessEnvLibrary::BuildChainJson(chain, text);
  }
  const size_t units = text.size();
  if (units > (SIZE_MAX - 8) / sizeof(wchar_t)) return 1;
  const size_t bytes = units * sizeof(wchar_t) + 8;
  void* block = AllocateBlock(bytes);
  if (!block) return 1;
  std::memset(block, 0, bytes);
  std::memcpy(block, text.data(), units * sizeof(wchar_t));
  *json = static_cast<wchar_t*>(block);
  return 0;
}

template <typename ChainQuery>
int32_t ChainAsList(ChainQuery&& query, bool withParentUid, ProcessEntryList** list) {
  if (!list) return 1;
  *list = nullptr;
  ProcessItemArray chain;
  if (!CollectChain(query, chain)) return 1;
  const size_t count = chain.size();
  constexpr size_t kHeader = offsetof(ProcessEntryList, Entries);
  if (count > 0xFFFFFFFFu || count > (SIZE_MAX - kHeader) / sizeof(ProcessEntry)) return 1;
  const size_t bytes = kHeader + count * sizeof(ProcessEntry);
  void* block = AllocateBlock(bytes);
  if (!block) return 1;
  std::memset(block, 0, bytes);
  ProcessEntryList* out = static_cast<ProcessEntryList*>(block);
  out->Count = static_cast<uint32_t>(count);
  ProcessEntry* entries = reinterpret_cast<ProcessEntry*>(static_cast<char*>(block) + kHeader);
  for (size_t i = 0; i < count; ++i) WriteIdentity(entries[i], chain[i], withParentUid);
  *list = out;
  return 0;
}

template <typename Lookup>
int32_t DetailOf(Lookup&& lookup, ProcessDetail* detail) {
  if (!detail) return 1;
  ProcessItem found;
  if (!lookup(found)) return 1;
  WriteDetail(*detail, found);
  return 0;
}

}  // namespace

int32_t QueryGetProcessChainJson(CZuProcessEnvLibrary& engine, uint32_t processId, wchar_t** json) {
  return ChainAsJson([&](ProcessItemArray& chain) { return engine.GetProcessChain(processId, chain); }, json);
}

int32_t QueryGetProcessChainList(CZuProcessEnvLibrary& engine, uint32_t processId,
                                 ProcessEntryList** list) {
  return ChainAsList([&](ProcessItemArray& chain) { return engine.GetProcessChain(processId, chain); }, false,
                     list);
}

int32_t QueryFreeResult(void* block) noexcept {
  std::free(block);
  return 0;
}

int32_t QueryGetProcessChainJsonByUid(CZuProcessEnvLibrary& engine, uint64_t processUid, wchar_t** json) {
  return ChainAsJson([&](ProcessItemArray& chain) { return engine.GetProcessChainByUid(processUid, chain); },
                     json);
}

int32_t QueryGetProcessChainListByUid(CZuProcessEnvLibrary& engine, uint64_t processUid,
                                      ProcessEntryList** list) {
  return ChainAsList([&](ProcessItemArray& chain) { return engine.GetProcessChainByUid(processUid, chain); },
                     true, list);
}

int32_t QueryFindProcessUid(CZuProcessEnvLibrary& engine, uint32_t processId, uint32_t parentProcessId,
                            uint64_t* processUid) {
  if (!processUid) return 1;
  ProcessItem found;
  if (!engine.FindLiveProcessWithParent(processId, parentProcessId, found)) return 1;
  *processUid = found.ProcessUid;
  return 0;
}

int32_t QueryCalcProcessUid(uint32_t processId, uint64_t* processUid) {
  if (!processUid) return 1;
  *processUid = ZuGetProcessUid(processId);
  return 0;
}

int32_t QueryGetProcessDetail(CZuProcessEnvLibrary& engine, uint32_t processId, ProcessDetail* detail) {
  return DetailOf([&](ProcessItem& found) { return engine.FindLiveProcess(processId, found); }, detail);
}

int32_t QueryGetProcessDetailByUid(CZuProcessEnvLibrary& engine, uint64_t processUid,
                                   ProcessDetail* detail) {
  return DetailOf([&](ProcessItem& found) { return engine.FindProcessByUid(processUid, found); }, detail);
}

int32_t QueryGetProcessDetailAtTime(CZuProcessEnvLibrary& engine, uint32_t processId, uint64_t time,
                                    ProcessDetail* detail) {
  return DetailOf([&](ProcessItem& found) { return engine.FindProcessAtTime(processId, time, found); }, detail);
}

QueryBlockAllocator SetQueryBlockAllocator(QueryBlockAllocator allocator) noexcept {
  return g_blockAllocator.exchange(allocator);
}
