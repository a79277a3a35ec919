// How lookups and chain queries copy records out of the tree, generic over where the copies
// go. The module copies into flat chains; the whole-record forms (ProcessItem, ProcessItemArray)
// only the tests use, and they are built and declared beside the tests
// (tests/reference/record_forms.h), from the same templates, so the two forms cannot drift apart.
#pragma once

#include <unordered_set>

#include "engine/process_env_library.h"
#include "support/system_seam.h"
#include "support/trace_streams.h"

namespace engine_copies {

// Which record held the id at the time (0: no particular time, the current holder), over
// records in list order: `next` steps from one to the next (null at the end) and may pass
// records of other ids.
template <typename Next>
ProcessItem* PickAtTime(ProcessItem* first, Next&& next, uint32_t processId, uint64_t time) {
  ProcessItem* chosen = nullptr;
  uint64_t bestCreation = 0;
  for (ProcessItem* item = first; item; item = next(item)) {
    if (item->ProcessId != processId) continue;
    if (time != 0) {
      const bool born = item->CreationTime > 0 && item->CreationTime <= time;
      if (born && (item->IsLive != 0 || item->ExitTime >= time)) return item;
    } else if (item->IsLive != 0) {
      return item;
    } else if (item->CreationTime > bestCreation) {
      chosen = item;
      bestCreation = item->CreationTime;
    }
  }
  return chosen;
}

inline void CopyInto(const ProcessItem& found, ProcessItem& out) { out = found; }
inline void CopyInto(const ProcessItem& found, FlatChain& out) { out.Append(found); }

// Copies the first record the rule accepts for the key; false when none does or the copy
// fails.
template <typename Out>
bool CopyFound(CZuProcessEnvLibrary& engine, CZuProcessEnvLibrary::Rule rule, const ProcessItem& key, Out& out) {
  try {
    SharedLockGuard guard(engine);
    const ProcessItem* found = engine.FindItem(rule, key);
    if (!found) return false;
    CopyInto(*found, out);
    return true;
  } catch (...) {
    return false;
  }
}

template <typename Out>
bool FindWithKey(CZuProcessEnvLibrary& engine, CZuProcessEnvLibrary::Rule rule, uint32_t processId,
                 uint32_t parentProcessId, uint64_t processUid, Out& out) {
  try {
    ProcessItem key;
    key.ProcessId = processId;
    key.ParentProcessId = parentProcessId;
    key.ProcessUid = processUid;
    return CopyFound(engine, rule, key, out);
  } catch (...) {
    return false;
  }
}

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

// Which record held the id at the time, copied out (0, now and later: the current holder).
template <typename Out>
bool FindAtTime(CZuProcessEnvLibrary& engine, uint32_t processId, uint64_t time, Out& out) {
  try {
    // 0, now and later all mean "no particular time": the current holder.
    const uint64_t now = vex::Seam().SystemTimeNow();
    ProcessItem key;
    key.ProcessId = processId;
    key.CreationTime = time != 0 && time < now ? time : 0;
    return CopyFound(engine, CZuProcessEnvLibrary::Rule::MatchAtTime, key, out);
  } catch (...) {
    return false;
  }
}

inline void AppendTo(FlatChain& chain, const ProcessItem& item) { chain.Append(item); }
inline void AppendTo(ProcessItemArray& chain, const ProcessItem& item) { chain.push_back(item); }

// The chain from the first record the rule accepts for the key, under the lock the caller holds;
// 0 when there is none.
template <typename Chain>
int ClimbFrom(CZuProcessEnvLibrary& engine, CZuProcessEnvLibrary::Rule startRule, const ProcessItem& key, Chain& chain)
    VEX_REQUIRES_SHARED(engine) {
  const ProcessItem* start = engine.FindItem(startRule, key);
  if (!start) return 0;
  Climb(start, [&](const ProcessItem& item) { AppendTo(chain, item); });
  return 1;
}

template <typename Chain>
int ChainFrom(CZuProcessEnvLibrary& engine, CZuProcessEnvLibrary::Rule startRule, const ProcessItem& key, Chain& chain) {
  try {
    SharedLockGuard lock(engine);
    return ClimbFrom(engine, startRule, key, chain);
  } catch (...) {
    return 0;
  }
}

template <typename Chain>
int ChainById(CZuProcessEnvLibrary& engine, uint32_t processId, Chain& chain) {
  using Rule = CZuProcessEnvLibrary::Rule;
  try {
    ProcessItem key;
    key.ProcessId = processId;
    {
      // Where the tree's answer cannot depend on what the system reports, the system is not
      // asked: with no live holder of the id there is no chain, and a first holder whose own
      // parent is unknown is accepted for any parent the system could report.
      SharedLockGuard lock(engine);
      const ProcessItem* first = engine.FindItem(Rule::MatchLivePid, key);
      if (!first) return 0;
      if (first->ParentProcessId == vex::kUnknownPid) return ClimbFrom(engine, Rule::MatchLivePid, key, chain);
    }
    const Rule start = CZuProcessEnvLibrary::ChainStartById(processId, key);
    return ChainFrom(engine, start, key, chain);
  } catch (...) {
    return 0;
  }
}

}  // namespace engine_copies
