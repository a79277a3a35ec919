// Wrong uses of the tree lock and of the kept digests' lock, one a line marked "refused": the
// native build must reject every one of them (the lock_rules entry builds this file and expects
// exactly those errors). Not part of any program. The queue's and the lifecycle's locks live in
// Windows-only code: tests/module/lock_rules_violation_win32.cpp.
#include "engine/process_env_library.h"
#include "probes/image_digest_cache.h"

class WrongUses : public CZuProcessEnvLibrary {
 public:
  int ChangeUnderTheSharedLock() {
    SharedLockGuard lock(*this);
    return _SetUnlive(1, 2);  // refused
  }
  ProcessItem* LookUpWithNoLock(const ProcessItem& key) {
    return FindItem(Rule::MatchUid, key);  // refused
  }
  bool ReadTheListWithNoLock() {
    return ListHead.Flink == &ListHead;  // refused
  }
  int InsertWhileHolding(ProcessItem* item) {
    ExclusiveLockGuard lock(*this);
    return Insert(item);  // refused
  }
  void LeaveItHeld() {
    ReadLock();
  }  // refused
};

// Right uses beside them, which must build: a walk under the shared lock, a change that takes
// the lock itself with none held.
int RightUses(CZuProcessEnvLibrary& engine) {
  int n = 0;
  {
    SharedLockGuard lock(engine);
    engine.ForEachItem([&](ProcessItem&) { ++n; });
  }
  return n + engine.SetUnlive(1, 2);
}

// The kept digests' lock: the cache's order and index only under it.
class LockRulesWrongUses {
 public:
  static size_t CountWithNoLock(ImageDigestCache& cache) {
    return cache.order_.size();  // refused
  }
  static void ForgetAfterLeaving(ImageDigestCache& cache) {
    { CriticalSectionGuard hold(cache.m_); }
    cache.byPath_.clear();  // refused
  }
  static size_t CountUnderTheLock(ImageDigestCache& cache) {
    CriticalSectionGuard hold(cache.m_);
    return cache.order_.size() + cache.byPath_.size();
  }
};
