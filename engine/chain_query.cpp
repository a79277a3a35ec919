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
  return engine_copies::ChainById(*this, processId, chain);
}

int CZuProcessEnvLibrary::GetProcessChainByUid(uint64_t processUid, FlatChain& chain) {
  ProcessItem key;
  key.ProcessUid = processUid;
  return engine_copies::ChainFrom(*this, Rule::MatchUid, key, chain);
}
