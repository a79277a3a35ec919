// The engine object, its records and list, insertion and the single-record lookups.
#include "engine/process_env_library.h"

#include <new>

#include "support/null_stream.h"
#include "support/system_seam.h"

namespace {

constexpr uint32_t kUnknownPid = vex::kUnknownPid;

bool IsLinked(const ProcessItem& item) { return item.Link.Flink != &item.Link; }

// Fills an empty text from the parent; a text the record already carries wins.
void FillIfEmpty(std::wstring& own, const std::wstring& parents) {
  if (own.empty()) own = parents;
}

}  // namespace

CZuProcessEnvLibrary& CZuProcessEnvLibrary::Instance() {
  // Constructed once under the runtime's guard, destroyed by the runtime at module unload.
  static CZuProcessEnvLibrary engine;
  return engine;
}

CZuProcessEnvLibrary::CZuProcessEnvLibrary(CZuShareLock::Mode mode) : CZuShareLock(mode) {
  ListHead.Flink = ListHead.Blink = &ListHead;
}

// Releases the lock only. Records are not walked: at unload nothing may use them any more,
// and a process on its way out must not spend time freeing thousands of them.
CZuProcessEnvLibrary::~CZuProcessEnvLibrary() = default;

ProcessItem* CZuProcessEnvLibrary::AllocateItem() {
  ProcessItem* item = new (std::nothrow) ProcessItem();
  // Counted only once it exists, so a failed allocation leaves the count true.
  if (item) ++AllocatedCount;
  return item;
}

void CZuProcessEnvLibrary::ReleaseItem(ProcessItem* item) {
  if (!item) return;
  --AllocatedCount;
  delete item;
}

void CZuProcessEnvLibrary::LinkAtHead(ProcessItem* item) {
  ListLink* first = ListHead.Flink;
  item->Link.Flink = first;
  item->Link.Blink = &ListHead;
  first->Blink = &item->Link;
  ListHead.Flink = &item->Link;
}

void CZuProcessEnvLibrary::Unlink(ProcessItem* item) {
  ListLink& link = item->Link;
  link.Blink->Flink = link.Flink;
  link.Flink->Blink = link.Blink;
  link.Flink = link.Blink = &link;
}

ProcessItem* CZuProcessEnvLibrary::FindItem(Rule rule, const ProcessItem& key) {
  for (ListLink* l = ListHead.Flink; l != &ListHead; l = l->Flink) {
    ProcessItem* item = FromLink(l);
    bool accepted = false;
    switch (rule) {
      case Rule::MatchUid:
        accepted = item->ProcessUid == key.ProcessUid;
        break;
      case Rule::MatchLivePid:
        accepted = item->IsLive != 0 && item->ProcessId == key.ProcessId;
        break;
      case Rule::MatchLivePidParent:
        accepted = item->IsLive != 0 && item->ProcessId == key.ProcessId &&
                   (item->ParentProcessId == key.ParentProcessId || item->ParentProcessId == kUnknownPid);
        break;
      case Rule::MatchLiveParentOf:
        accepted = item->IsLive != 0 && item->ProcessId == key.ParentProcessId;
        break;
    }
    if (accepted) return item;
  }
  return nullptr;
}

int CZuProcessEnvLibrary::Insert(ProcessItem* item) {
  if (!item) return 0;
  int result = 0;
  ExclusiveLockGuard lock(*this);
  try {
    result = _Insert(item);
  } catch (...) {
    g_TraceEngine << L"_Insert 执行异常";
    result = 0;
  }
  return result;
}

int CZuProcessEnvLibrary::_Insert(ProcessItem* item) {
  // A record that is already in the tree belongs to it; resetting its links here would
  // orphan its children and its parent's count.
  if (IsLinked(*item)) return 0;

  item->ParentPtr = nullptr;
  item->IsLive = 1;
  item->ChildCount = 0;
  item->CreationTime = ZuGetProcessCreationTime(item->ProcessId);

  if (FindItem(Rule::MatchLivePidParent, *item)) return 0;

  ProcessItem* parent = FindItem(Rule::MatchLiveParentOf, *item);
  // A parent created at the same time or later is another process that reused the id.
  if (parent && parent != item && parent->CreationTime < item->CreationTime) {
    // Texts first: they are the only step that can fail, and a failure must leave the tree
    // untouched.
    FillIfEmpty(item->ParentProcessPath, parent->ProcessPath);
    FillIfEmpty(item->ParentProcessCommandLine, parent->ProcessCommandLine);
    FillIfEmpty(item->ParentProcessSignName, parent->ProcessSignName);
    FillIfEmpty(item->ParentProcessHash, parent->ProcessHash);
    ++parent->ChildCount;
    item->ParentPtr = parent;
  }

  LinkAtHead(item);
  ++NodeCount;
  return 1;
}

namespace {

// Copies the first record the rule accepts; false when none does or the copy fails.
template <typename Find>
bool CopyFound(CZuShareLock& lock, Find&& find, ProcessItem& out) {
  try {
    SharedLockGuard guard(lock);
    const ProcessItem* found = find();
    if (!found) return false;
    out = *found;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool CZuProcessEnvLibrary::FindLiveProcess(uint32_t processId, ProcessItem& out) {
  ProcessItem key;
  key.ProcessId = processId;
  return CopyFound(*this, [&] { return FindItem(Rule::MatchLivePid, key); }, out);
}

bool CZuProcessEnvLibrary::FindProcessByUid(uint64_t processUid, ProcessItem& out) {
  ProcessItem key;
  key.ProcessUid = processUid;
  return CopyFound(*this, [&] { return FindItem(Rule::MatchUid, key); }, out);
}

bool CZuProcessEnvLibrary::FindLiveProcessWithParent(uint32_t processId, uint32_t parentProcessId,
                                                     ProcessItem& out) {
  ProcessItem key;
  key.ProcessId = processId;
  key.ParentProcessId = parentProcessId;
  return CopyFound(*this, [&] { return FindItem(Rule::MatchLivePidParent, key); }, out);
}

bool CZuProcessEnvLibrary::FindProcessAtTime(uint32_t processId, uint64_t time, ProcessItem& out) {
  try {
    // 0, now and later all mean "no particular time": the current holder.
    const uint64_t now = vex::Seam().SystemTimeNow();
    const bool withTime = time != 0 && time < now;
    return CopyFound(
        *this,
        [&]() -> const ProcessItem* {
          const ProcessItem* chosen = nullptr;
          uint64_t bestCreation = 0;
          for (ListLink* l = ListHead.Flink; l != &ListHead; l = l->Flink) {
            const ProcessItem* item = FromLink(l);
            if (item->ProcessId != processId) continue;
            if (withTime) {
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
        },
        out);
  } catch (...) {
    return false;
  }
}
