// Ageing the tree: exit marking, and the dead-leaf pass that removes childless records of
// processes gone for at least the retention interval.
#include "engine/process_env_library.h"

#include <exception>
#include <vector>

#include "support/trace_streams.h"
#include "support/system_seam.h"

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000ull;
// What a record is reckoned to take, for the statistics line.
constexpr int64_t kBytesPerRecord = 128;

}  // namespace

int CZuProcessEnvLibrary::SetUnlive(uint32_t processId, uint32_t parentProcessId) {
  int result = 0;
  ExclusiveLockGuard lock(*this);
  try {
    result = _SetUnlive(processId, parentProcessId);
  } catch (...) {
    g_TraceEngine << L"_SetUnlive 执行异常";
    result = 0;
  }
  return result;
}

int CZuProcessEnvLibrary::_SetUnlive(uint32_t processId, uint32_t parentProcessId) {
  ProcessItem key;
  key.ProcessId = processId;
  key.ParentProcessId = parentProcessId;
  ProcessItem* item = FindItem(Rule::MatchLivePidParent, key);
  if (!item) return 0;
  // The clock first: if it fails, the record stays as it was rather than half marked.
  const uint64_t now = vex::Seam().SystemTimeNow();
  item->IsLive = 0;
  item->ExitTime = now;
  return 1;
}

// One childless record the pass asks the system about, as it was when the candidates were read.
struct CZuProcessEnvLibrary::DeadLeaf {
  ProcessItem* item;  // compared, never followed, until it is found filed again
  uint64_t filedUid;
  uint32_t processId;
  uint64_t creationTime;
  vex::ProcessTimes times;
  bool remove;
};

struct CZuProcessEnvLibrary::DeadLeafPass {
  uint32_t intervalSeconds = 0;
  uint64_t now = 0;
  std::vector<DeadLeaf> leaves;
  size_t asked = 0;  // leaves whose times were read
  unsigned long walked = 0;
  int32_t nodesWhenWalked = 0;
  // For the statistics line.
  unsigned long countBefore = 0;
  unsigned long removed = 0;
  long nodesAfter = 0;
  int64_t allocatedAfter = 0;
};

// Three steps, so that no tree lock is held while the system is asked (an open and a times
// read per candidate, a server round trip each): the candidates are read under the shared
// lock, their times with no lock, and the rules applied under the exclusive lock to the
// candidates that are still filed, still childless, with their fields as they are then.
void CZuProcessEnvLibrary::ClearDeadItem(uint32_t intervalSeconds) {
  try {
    DeadLeafPass pass;
    pass.intervalSeconds = intervalSeconds;
    pass.now = vex::Seam().SystemTimeNow();
    {
      SharedLockGuard lock(*this);
      _CollectDeadLeaves(pass);
    }
    std::exception_ptr failure;
    try {
      for (; pass.asked < pass.leaves.size(); ++pass.asked) {
        DeadLeaf& leaf = pass.leaves[pass.asked];
        leaf.times = vex::Seam().QueryProcessTimes(leaf.processId);
      }
    } catch (...) {
      // The leaves asked before keep what the pass does to them; then the pass fails.
      failure = std::current_exception();
    }
    {
      ExclusiveLockGuard lock(*this);
      _ClearDeadItem(pass, failure);
    }
    g_TraceEngine << L"清理进程树中已经死掉的叶子结点：本次清理间隔：" << intervalSeconds
                  << L"本次清理结点数：[" << pass.removed << L"] 清理前进程树总结点数：【" << pass.countBefore
                  << L"】清理后进程树总结点数：【" << pass.nodesAfter << L"】清理后进程树分配点数：【"
                  << static_cast<long>(pass.allocatedAfter)
                  << (pass.removed == 0 ? L"】 进程树当前内存占用：【" : L"】进程树当前内存占用：【")
                  << static_cast<long long>(pass.allocatedAfter * kBytesPerRecord / 1024) << L"】KB";
  } catch (...) {
    g_TraceEngine << L"_ClearDeadItem 执行异常";
  }
}

void CZuProcessEnvLibrary::_CollectDeadLeaves(DeadLeafPass& pass) {
  pass.nodesWhenWalked = NodeCount;
  for (ListLink* l = ListHead.Flink; l != &ListHead; l = l->Flink) {
    ++pass.walked;
    ProcessItem* item = FromLink(l);
    if (item->ChildCount > 0) continue;
    if (item->ProcessId <= vex::kLastSystemPid) continue;
    pass.leaves.push_back({item, item->FiledUid, item->ProcessId, item->CreationTime, {}, false});
  }
}

ProcessItem* CZuProcessEnvLibrary::_StillFiled(const DeadLeaf& leaf) {
  // Between the steps the record may have been removed and its block handed to a new record:
  // only a record found in the index is looked at, and it must be the same process instance.
  for (ProcessItem* item = uidIndex_.Find(leaf.filedUid); item; item = item->ByUid.Next) {
    if (item != leaf.item) continue;
    if (item->ProcessId != leaf.processId || item->CreationTime != leaf.creationTime) return nullptr;
    return item;
  }
  return nullptr;
}

void CZuProcessEnvLibrary::_ClearDeadItem(DeadLeafPass& pass, const std::exception_ptr& failure) {
  const uint64_t threshold = uint64_t{pass.intervalSeconds} * kUnitsPerSecond;
  const uint64_t now = pass.now;
  // Records inserted or removed between the steps count as they stand now.
  pass.countBefore = pass.walked + static_cast<unsigned long>(NodeCount - pass.nodesWhenWalked);

  for (size_t i = 0; i < pass.asked; ++i) {
    DeadLeaf& leaf = pass.leaves[i];
    ProcessItem* item = _StillFiled(leaf);
    if (!item || item->ChildCount > 0) continue;

    const vex::ProcessTimes& times = leaf.times;
    if (times.opened) {
      const uint64_t creation = times.read ? times.creation : 0;
      const uint64_t exit = times.read ? times.exit : 0;
      // Still running as the very instance this record describes.
      if (exit == 0 && creation != 0 && item->CreationTime != 0 && creation == item->CreationTime) continue;
      if (item->ExitTime == vex::kAllOnes64 && exit != 0) item->ExitTime = exit;
    }
    if (item->ExitTime == vex::kAllOnes64) {
      item->ExitTime = now;  // retention starts with this pass
      continue;
    }
    if (now <= item->ExitTime) continue;
    leaf.remove = now - item->ExitTime >= threshold;
  }
  if (failure) std::rethrow_exception(failure);

  // Removed only once every leaf is judged, so removal never changes what a later one shows.
  for (size_t i = 0; i < pass.asked; ++i) {
    if (!pass.leaves[i].remove) continue;
    _Delete(pass.leaves[i].item);
    ++pass.removed;
  }
  pass.nodesAfter = NodeCount;
  pass.allocatedAfter = AllocatedCount;
}

void CZuProcessEnvLibrary::_Delete(ProcessItem* item) {
  Unlink(item);
  ProcessItem* parent = item->ParentPtr;
  if (parent && parent != item) {
    // A parent that points back at the record (or at itself) would be left pointing at a
    // released record or never reach a root: cut its link.
    if (parent->ParentPtr == item || parent->ParentPtr == parent) {
      g_TraceEngine << L"进程跟踪树中产生回路： Pid:" << parent->ProcessId << L" Path:" << parent->ProcessPath;
      parent->ParentPtr = nullptr;
    }
    --parent->ChildCount;
  }
  ReleaseItem(item);
  --NodeCount;
}
