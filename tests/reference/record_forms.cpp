#include "tests/reference/record_forms.h"

#include "engine/record_copies.h"

using Rule = CZuProcessEnvLibrary::Rule;

bool FindLiveProcess(CZuProcessEnvLibrary& engine, uint32_t processId, ProcessItem& out) {
  return engine_copies::FindWithKey(engine, Rule::MatchLivePid, processId, vex::kUnknownPid, vex::kAllOnes64, out);
}

bool FindProcessByUid(CZuProcessEnvLibrary& engine, uint64_t processUid, ProcessItem& out) {
  return engine_copies::FindWithKey(engine, Rule::MatchUid, vex::kUnknownPid, vex::kUnknownPid, processUid, out);
}

bool FindLiveProcessWithParent(CZuProcessEnvLibrary& engine, uint32_t processId, uint32_t parentProcessId,
                               ProcessItem& out) {
  return engine_copies::FindWithKey(engine, Rule::MatchLivePidParent, processId, parentProcessId, vex::kAllOnes64,
                                    out);
}

bool FindProcessAtTime(CZuProcessEnvLibrary& engine, uint32_t processId, uint64_t time, ProcessItem& out) {
  return engine_copies::FindAtTime(engine, processId, time, out);
}

int GetProcessChain(CZuProcessEnvLibrary& engine, uint32_t processId, ProcessItemArray& chain) {
  return engine_copies::ChainById(engine, processId, chain);
}

int GetProcessChainByUid(CZuProcessEnvLibrary& engine, uint64_t processUid, ProcessItemArray& chain) {
  ProcessItem key;
  key.ProcessUid = processUid;
  return engine_copies::ChainFrom(engine, Rule::MatchUid, key, chain);
}

ProcessItem* WalkItem(CZuProcessEnvLibrary& engine, Rule rule, const ProcessItem& key) {
  ListLink* const head = &engine.ListHead;
  using Library = CZuProcessEnvLibrary;
  if (rule == Rule::MatchAtTime) {
    auto next = [head](ProcessItem* item) {
      return item->Link.Flink == head ? nullptr : Library::FromLink(item->Link.Flink);
    };
    return engine_copies::PickAtTime(head->Flink == head ? nullptr : Library::FromLink(head->Flink), next,
                                     key.ProcessId, key.CreationTime);
  }
  for (ListLink* l = head->Flink; l != head; l = l->Flink) {
    ProcessItem* item = Library::FromLink(l);
    if (Library::Accepts(rule, *item, key)) return item;
  }
  return nullptr;
}
