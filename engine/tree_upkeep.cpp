// Ageing the tree: exit marking, and the dead-leaf pass that removes childless records of
// processes gone for at least the retention interval.
#include "engine/process_env_library.h"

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

void CZuProcessEnvLibrary::ClearDeadItem(uint32_t intervalSeconds) {
  ExclusiveLockGuard lock(*this);
  try {
    _ClearDeadItem(intervalSeconds);
  } catch (...) {
    g_TraceEngine << L"_ClearDeadItem 执行异常";
  }
}

void CZuProcessEnvLibrary::_ClearDeadItem(uint32_t intervalSeconds) {
  const uint64_t threshold = uint64_t{intervalSeconds} * kUnitsPerSecond;
  const uint64_t now = vex::Seam().SystemTimeNow();

  // Collected first and removed afterwards, so removal never disturbs the walk.
  std::vector<ProcessItem*> removals;
  unsigned long countBefore = 0;
  for (ListLink* l = ListHead.Flink; l != &ListHead; l = l->Flink) {
    ++countBefore;
    ProcessItem* item = FromLink(l);
    if (item->ChildCount > 0) continue;
    if (item->ProcessId <= vex::kLastSystemPid) continue;

    const vex::ProcessTimes times = vex::Seam().QueryProcessTimes(item->ProcessId);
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
    if (now - item->ExitTime >= threshold) removals.push_back(item);
  }

  for (ProcessItem* item : removals) _Delete(item);

  const int64_t allocated = AllocatedCount;
  g_TraceEngine << L"清理进程树中已经死掉的叶子结点：本次清理间隔：" << intervalSeconds
                << L"本次清理结点数：[" << static_cast<unsigned long>(removals.size())
                << L"] 清理前进程树总结点数：【" << countBefore << L"】清理后进程树总结点数：【"
                << static_cast<long>(NodeCount) << L"】清理后进程树分配点数：【"
                << static_cast<long>(allocated)
                << (removals.empty() ? L"】 进程树当前内存占用：【" : L"】进程树当前内存占用：【")
                << static_cast<long long>(allocated * kBytesPerRecord / 1024) << L"】KB";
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
