// The engine's whole-record forms, which only the tests call: lookups that copy the whole
// record, chains of whole records, and the plain walk over the list that the indexed lookups
// must agree with. (The document from whole records is in chain_document.cpp.)
#include "engine/record_copies.h"

bool CZuProcessEnvLibrary::FindLiveProcess(uint32_t processId, ProcessItem& out) {
  return engine_copies::FindWithKey(*this, Rule::MatchLivePid, processId, vex::kUnknownPid, vex::kAllOnes64, out);
}

bool CZuProcessEnvLibrary::FindProcessByUid(uint64_t processUid, ProcessItem& out) {
  return engine_copies::FindWithKey(*this, Rule::MatchUid, vex::kUnknownPid, vex::kUnknownPid, processUid, out);
}

bool CZuProcessEnvLibrary::FindLiveProcessWithParent(uint32_t processId, uint32_t parentProcessId,
                                                     ProcessItem& out) {
  return engine_copies::FindWithKey(*this, Rule::MatchLivePidParent, processId, parentProcessId, vex::kAllOnes64, out);
}

bool CZuProcessEnvLibrary::FindProcessAtTime(uint32_t processId, uint64_t time, ProcessItem& out) {
  return FindAtTime(processId, time, out);
}

int CZuProcessEnvLibrary::GetProcessChain(uint32_t processId, ProcessItemArray& chain) {
  return ChainById(processId, chain);
}

int CZuProcessEnvLibrary::GetProcessChainByUid(uint64_t processUid, ProcessItemArray& chain) {
  ProcessItem key;
  key.ProcessUid = processUid;
  return ChainFrom(Rule::MatchUid, key, chain);
}

int CZuProcessEnvLibrary::_GetProcessChain(Rule startRule, const ProcessItem& key, ProcessItemArray& chain) {
  const ProcessItem* start = FindItem(startRule, key);
  if (!start) return 0;
  engine_copies::Climb(start, [&](const ProcessItem& item) { chain.push_back(item); });
  return 1;
}

ProcessItem* CZuProcessEnvLibrary::WalkItem(Rule rule, const ProcessItem& key) {
  ListLink* const head = &ListHead;
  if (rule == Rule::MatchAtTime) {
    auto next = [head](ProcessItem* item) { return item->Link.Flink == head ? nullptr : FromLink(item->Link.Flink); };
    return engine_copies::PickAtTime(ListHead.Flink == head ? nullptr : FromLink(ListHead.Flink), next, key.ProcessId,
                                     key.CreationTime);
  }
  for (ListLink* l = ListHead.Flink; l != head; l = l->Flink) {
    ProcessItem* item = FromLink(l);
    if (Accepts(rule, *item, key)) return item;
  }
  return nullptr;
}
