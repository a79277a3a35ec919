// Ancestor chains: the start record and every record its parent links lead to, copied out
// under the shared lock.
#include "engine/process_env_library.h"
#include "engine/record_copies.h"

CZuProcessEnvLibrary::Rule CZuProcessEnvLibrary::ChainStartById(uint32_t processId, ProcessItem& key) {
  key.ProcessId = processId;
  // Asked before the lock is taken: the system call must not hold up writers.
  key.ParentProcessId = ZuGetParentProcessId(processId);
  // With no parent reported (the process is gone) any live holder of the id will do.
  return key.ParentProcessId == vex::kUnknownPid ? Rule::MatchLivePid : Rule::MatchLivePidParent;
}

int CZuProcessEnvLibrary::GetProcessChain(uint32_t processId, FlatChain& chain) {
  return ChainById(processId, chain);
}

int CZuProcessEnvLibrary::GetProcessChainByUid(uint64_t processUid, FlatChain& chain) {
  ProcessItem key;
  key.ProcessUid = processUid;
  return ChainFrom(Rule::MatchUid, key, chain);
}

int CZuProcessEnvLibrary::_GetProcessChain(Rule startRule, const ProcessItem& key, FlatChain& chain) {
  const ProcessItem* start = FindItem(startRule, key);
  if (!start) return 0;
  engine_copies::Climb(start, [&](const ProcessItem& item) { chain.Append(item); });
  return 1;
}
