// Ancestor chains: the start record and every record its parent links lead to, copied out
// under the shared lock.
#include "engine/process_env_library.h"

#include <unordered_set>

#include "support/trace_streams.h"
#include "support/system_seam.h"

namespace {

// The records a climb has passed, for its guard against links that loop. Short chains, all
// that a sane tree has, stay in place; only a very long one spills into a hash set.
class VisitedSet {
 public:
  bool Contains(const ProcessItem* item) const {
    if (!spilled_.empty()) return spilled_.count(item) != 0;
    for (size_t i = 0; i < count_; ++i)
      if (inline_[i] == item) return true;
    return false;
  }
  void Insert(const ProcessItem* item) {
    if (!spilled_.empty()) {
      spilled_.insert(item);
      return;
    }
    if (Contains(item)) return;
    if (count_ < kInline) {
      inline_[count_++] = item;
      return;
    }
    spilled_.insert(inline_, inline_ + count_);
    spilled_.insert(item);
  }

 private:
  static constexpr size_t kInline = 32;
  const ProcessItem* inline_[kInline];
  size_t count_ = 0;
  std::unordered_set<const ProcessItem*> spilled_;
};

// From the start record up its parent links, handing each record to `append`; stops at the
// first record without a parent or before one already in the chain.
template <typename Append>
void Climb(const ProcessItem* start, Append&& append) {
  append(*start);
  VisitedSet visited;
  visited.Insert(start);
  const ProcessItem* current = start->ParentPtr;
  if (current) visited.Insert(current);
  while (current && current != start) {
    append(*current);
    const ProcessItem* next = current->ParentPtr;
    if (next && visited.Contains(next)) {
      g_TraceEngine << L"进程跟踪树中产生回路：" << current->ProcessPath << next->ProcessPath;
      break;
    }
    if (next) visited.Insert(next);
    current = next;
  }
}

}  // namespace

CZuProcessEnvLibrary::Rule CZuProcessEnvLibrary::ChainStartById(uint32_t processId, ProcessItem& key) {
  key.ProcessId = processId;
  // Asked before the lock is taken: the system call must not hold up writers.
  key.ParentProcessId = ZuGetParentProcessId(processId);
  // With no parent reported (the process is gone) any live holder of the id will do.
  return key.ParentProcessId == vex::kUnknownPid ? Rule::MatchLivePid : Rule::MatchLivePidParent;
}

template <typename Chain>
int CZuProcessEnvLibrary::ChainFrom(Rule startRule, const ProcessItem& key, Chain& chain) {
  try {
    SharedLockGuard lock(*this);
    return _GetProcessChain(startRule, key, chain);
  } catch (...) {
    return 0;
  }
}

template <typename Chain>
int CZuProcessEnvLibrary::ChainById(uint32_t processId, Chain& chain) {
  try {
    ProcessItem key;
    key.ProcessId = processId;
    {
      // Where the tree's answer cannot depend on what the system reports, the system is not
      // asked: with no live holder of the id there is no chain, and a first holder whose own
      // parent is unknown is accepted for any parent the system could report.
      SharedLockGuard lock(*this);
      const ProcessItem* first = FindItem(Rule::MatchLivePid, key);
      if (!first) return 0;
      if (first->ParentProcessId == vex::kUnknownPid) return _GetProcessChain(Rule::MatchLivePid, key, chain);
    }
    const Rule start = ChainStartById(processId, key);
    return ChainFrom(start, key, chain);
  } catch (...) {
    return 0;
  }
}

int CZuProcessEnvLibrary::GetProcessChain(uint32_t processId, ProcessItemArray& chain) {
  return ChainById(processId, chain);
}

int CZuProcessEnvLibrary::GetProcessChain(uint32_t processId, FlatChain& chain) {
  return ChainById(processId, chain);
}

int CZuProcessEnvLibrary::GetProcessChainByUid(uint64_t processUid, ProcessItemArray& chain) {
  ProcessItem key;
  key.ProcessUid = processUid;
  return ChainFrom(Rule::MatchUid, key, chain);
}

int CZuProcessEnvLibrary::GetProcessChainByUid(uint64_t processUid, FlatChain& chain) {
  ProcessItem key;
  key.ProcessUid = processUid;
  return ChainFrom(Rule::MatchUid, key, chain);
}

int CZuProcessEnvLibrary::_GetProcessChain(Rule startRule, const ProcessItem& key, ProcessItemArray& chain) {
  const ProcessItem* start = FindItem(startRule, key);
  if (!start) return 0;
  Climb(start, [&](const ProcessItem& item) { chain.push_back(item); });
  return 1;
}

int CZuProcessEnvLibrary::_GetProcessChain(Rule startRule, const ProcessItem& key, FlatChain& chain) {
  const ProcessItem* start = FindItem(startRule, key);
  if (!start) return 0;
  Climb(start, [&](const ProcessItem& item) { chain.Append(item); });
  return 1;
}
