// Ancestor chains: the start record and every record its parent links lead to, copied out
// under the shared lock.
#include "engine/process_env_library.h"

#include <unordered_set>

#include "support/trace_streams.h"
#include "support/system_seam.h"

int CZuProcessEnvLibrary::GetProcessChain(uint32_t processId, ProcessItemArray& chain) {
  try {
    ProcessItem key;
    key.ProcessId = processId;
    // Asked before the lock is taken: the system call must not hold up writers.
    key.ParentProcessId = ZuGetParentProcessId(processId);
    // With no parent reported (the process is gone) any live holder of the id will do.
    const Rule start = key.ParentProcessId == vex::kUnknownPid ? Rule::MatchLivePid : Rule::MatchLivePidParent;
    SharedLockGuard lock(*this);
    return _GetProcessChain(start, key, chain);
  } catch (...) {
    return 0;
  }
}

int CZuProcessEnvLibrary::GetProcessChainByUid(uint64_t processUid, ProcessItemArray& chain) {
  try {
    ProcessItem key;
    key.ProcessUid = processUid;
    SharedLockGuard lock(*this);
    return _GetProcessChain(Rule::MatchUid, key, chain);
  } catch (...) {
    return 0;
  }
}

int CZuProcessEnvLibrary::_GetProcessChain(Rule startRule, const ProcessItem& key, ProcessItemArray& chain) {
  const ProcessItem* start = FindItem(startRule, key);
  if (!start) return 0;
  chain.push_back(*start);

  // Guards the climb against links that loop; the chain never holds a record twice.
  std::unordered_set<const ProcessItem*> visited{start};
  const ProcessItem* current = start->ParentPtr;
  if (current) visited.insert(current);
  while (current && current != start) {
    chain.push_back(*current);
    const ProcessItem* next = current->ParentPtr;
    if (next && visited.count(next)) {
      g_TraceEngine << L"进程跟踪树中产生回路：" << current->ProcessPath << next->ProcessPath;
      break;
    }
    if (next) visited.insert(next);
    current = next;
  }
  return 1;
}
