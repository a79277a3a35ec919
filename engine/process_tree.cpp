// The engine object, its records and list, insertion and the single-record lookups.
#include "engine/process_env_library.h"
#include "engine/record_copies.h"

#include <new>

#include "support/module_detach.h"
#include "support/module_heap.h"
#include "support/trace_streams.h"
#include "support/system_seam.h"

namespace {

bool IsLinked(const ProcessItem& item) { return item.Link.Flink != &item.Link; }

// Fills an empty text from the parent; a text the record already carries wins.
// The parent's own text, shared: it stays whole in the child when the parent is pruned.
void FillIfEmpty(vex::SharedText& own, const vex::SharedText& parents) noexcept {
  if (own.empty()) own = parents;
}

// A text equal to the parent's takes the parent's body and lets its own go: most children keep
// their parent's work directory.
void ShareIfEqual(vex::SharedText& own, const vex::SharedText& parents) noexcept {
  if (!own.SharesBodyWith(parents) && own == parents) own = parents;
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

// An unloaded module leaves nothing behind: every record and its texts are freed. At process
// exit the worker may have been stopped inside a change of the list, so nothing is walked and
// the memory goes with the process.
CZuProcessEnvLibrary::~CZuProcessEnvLibrary() {
  if (vex::ProcessExiting()) return;
  ListLink* l = ListHead.Flink;
  while (l != &ListHead) {
    ListLink* next = l->Flink;
    ReleaseItem(FromLink(l));
    l = next;
  }
  ListHead.Flink = ListHead.Blink = &ListHead;
  NodeCount = 0;
}

ProcessItem* CZuProcessEnvLibrary::AllocateItem() {
  // Records come and go in bulk: on the module's heap a pruned burst gives its chunks back.
  void* block = vex::ModuleHeapAllocate(sizeof(ProcessItem), alignof(ProcessItem));
  if (!block) return nullptr;
  ProcessItem* item = new (block) ProcessItem();  // cannot throw: every field starts empty
  // Counted only once it exists, so a failed allocation leaves the count true.
  ++AllocatedCount;
  return item;
}

void ItemRelease::operator()(ProcessItem* item) const noexcept { engine->ReleaseItem(item); }

void CZuProcessEnvLibrary::ReleaseItem(ProcessItem* item) {
  if (!item) return;
  --AllocatedCount;
  item->~ProcessItem();
  vex::ModuleHeapFree(item);
}

namespace {

// A record's place in one index: newest first, as in the list.
void File(ProcessItem*& head, ProcessItem* item, KeyLink ProcessItem::*link) noexcept {
  (item->*link).Prev = nullptr;
  (item->*link).Next = head;
  if (head) (head->*link).Prev = item;
  head = item;
}

template <typename Key>
void Unfile(RecordIndex<Key>& index, Key key, ProcessItem* item, KeyLink ProcessItem::*link) noexcept {
  KeyLink& l = item->*link;
  if (l.Prev) {
    (l.Prev->*link).Next = l.Next;
  } else if (ProcessItem** head = index.Filed(key)) {
    if (*head == item) {
      if (l.Next) *head = l.Next;
      else index.Erase(key);
    }
  }
  if (l.Next) (l.Next->*link).Prev = l.Prev;
  l.Next = l.Prev = nullptr;
}

template <typename Key>
ProcessItem* Newest(const RecordIndex<Key>& index, Key key) {
  return index.Find(key);
}

}  // namespace

void CZuProcessEnvLibrary::LinkAtHead(ProcessItem* item) {
  // The index entries first: they are what can fail, and a failure links nothing.
  // A head taken and left empty by a failure counts as free.
  ProcessItem*& pidHead = pidIndex_.Head(item->ProcessId);
  ProcessItem** uidHead = &uidIndex_.Head(item->ProcessUid);
  item->FiledPid = item->ProcessId;
  item->FiledUid = item->ProcessUid;
  File(pidHead, item, &ProcessItem::ByPid);
  File(*uidHead, item, &ProcessItem::ByUid);

  ListLink* first = ListHead.Flink;
  item->Link.Flink = first;
  item->Link.Blink = &ListHead;
  first->Blink = &item->Link;
  ListHead.Flink = &item->Link;
}

void CZuProcessEnvLibrary::Unlink(ProcessItem* item) {
  Unfile(pidIndex_, item->FiledPid, item, &ProcessItem::ByPid);
  Unfile(uidIndex_, item->FiledUid, item, &ProcessItem::ByUid);
  ListLink& link = item->Link;
  link.Blink->Flink = link.Flink;
  link.Flink->Blink = link.Blink;
  link.Flink = link.Blink = &link;
}

bool CZuProcessEnvLibrary::Accepts(Rule rule, const ProcessItem& item, const ProcessItem& key) {
  switch (rule) {
    case Rule::MatchUid:
      return item.ProcessUid == key.ProcessUid;
    case Rule::MatchLivePid:
      return item.IsLive != 0 && item.ProcessId == key.ProcessId;
    case Rule::MatchLivePidParent:
      return item.IsLive != 0 && item.ProcessId == key.ProcessId &&
             (item.ParentProcessId == key.ParentProcessId || item.ParentProcessId == vex::kUnknownPid);
    case Rule::MatchLiveParentOf:
      return item.IsLive != 0 && item.ProcessId == key.ParentProcessId;
    case Rule::MatchAtTime:
      break;  // a search with a state of its own: _FindAtTime
  }
  return false;
}

ProcessItem* CZuProcessEnvLibrary::FindItem(Rule rule, const ProcessItem& key) {
  // The at-time search keeps a state across records: the best exited holder so far.
  if (rule == Rule::MatchAtTime) return _FindAtTime(key.ProcessId, key.CreationTime);
  if (rule == Rule::MatchUid) {
    for (ProcessItem* item = Newest(uidIndex_, key.ProcessUid); item; item = item->ByUid.Next)
      if (Accepts(rule, *item, key)) return item;
    return nullptr;
  }
  const uint32_t pid = rule == Rule::MatchLiveParentOf ? key.ParentProcessId : key.ProcessId;
  for (ProcessItem* item = Newest(pidIndex_, pid); item; item = item->ByPid.Next)
    if (Accepts(rule, *item, key)) return item;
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

int CZuProcessEnvLibrary::InsertLookedUp(ProcessItem* item, uint64_t creation) {
  if (!item) return 0;
  int result = 0;
  ExclusiveLockGuard lock(*this);
  try {
    result = _Insert(item, &creation);
  } catch (...) {
    g_TraceEngine << L"_Insert 执行异常";
    result = 0;
  }
  return result;
}

int CZuProcessEnvLibrary::_Insert(ProcessItem* item, const uint64_t* lookedUp) {
  // A record that is already in the tree belongs to it; resetting its links here would
  // orphan its children and its parent's count.
  if (IsLinked(*item)) return 0;

  item->ParentPtr = nullptr;
  item->IsLive = 1;
  item->ChildCount = 0;
  item->CreationTime = _CreationTimeFor(*item, lookedUp);

  if (!_MakeWayFor(*item)) return 0;

  ProcessItem* parent = _FindParentFor(*item, true);
  if (parent) {
    // Sharing the parent's texts cannot fail; the list can, and a failure must leave the tree
    // untouched.
    FillIfEmpty(item->ParentProcessPath, parent->ProcessPath);
    FillIfEmpty(item->ParentProcessCommandLine, parent->ProcessCommandLine);
    FillIfEmpty(item->ParentProcessSignName, parent->ProcessSignName);
    FillIfEmpty(item->ParentProcessHash, parent->ProcessHash);
    ShareIfEqual(item->ProcessWorkDirectory, parent->ProcessWorkDirectory);
    // A parent the system could no longer name is named by the record it is linked to.
    if (item->ParentProcessUid == vex::kAllOnes64) item->ParentProcessUid = parent->ProcessUid;
  }
  LinkAtHead(item);
  // Nothing below can fail: the stale holders are retired only once the record is in.
  _RetireHolders(*item);
  if (parent) LinkToParent(*item, *parent);
  ++NodeCount;
  return 1;
}

uint64_t CZuProcessEnvLibrary::_CreationTimeFor(const ProcessItem& item, const uint64_t* lookedUp) {
  const uint64_t creation = lookedUp ? *lookedUp : ZuGetProcessCreationTime(item.ProcessId);
  if (creation != vex::kAllOnes64) return creation;
  // Gone before we looked: the key the event delivered still carries its creation time.
  return ZuCreationTimeFromUid(item.ProcessUid, item.ProcessId, vex::Seam().SystemTimeNow());
}

namespace {

bool KnownTime(uint64_t time) { return time != 0 && time != vex::kAllOnes64; }

}  // namespace

bool CZuProcessEnvLibrary::_MakeWayFor(const ProcessItem& newcomer) {
  bool anyHolder = false;
  uint64_t now = 0;
  // Only records of the newcomer's id can hold it: its index entry lists them in list order.
  ProcessItem* const first = Newest(pidIndex_, newcomer.ProcessId);
  for (const ProcessItem* h = first; h; h = h->ByPid.Next) {
    const ProcessItem& holder = *h;
    if (&holder == &newcomer || !Accepts(Rule::MatchLivePidParent, holder, newcomer)) continue;
    if (!KnownTime(holder.CreationTime) || !KnownTime(newcomer.CreationTime)) return false;
    if (holder.CreationTime == newcomer.CreationTime) return false;
    if (!anyHolder) now = vex::Seam().SystemTimeNow();
    anyHolder = true;
    // A time still to come is no creation time (Wine reports a filler for a process just
    // started); and a newcomer older than the live holder is the one that has ended.
    if (holder.CreationTime > now || newcomer.CreationTime > now) return false;
    if (newcomer.CreationTime < holder.CreationTime) return false;
  }
  return true;
}

void CZuProcessEnvLibrary::_RetireHolders(const ProcessItem& newcomer) {
  for (ProcessItem* h = Newest(pidIndex_, newcomer.ProcessId); h; h = h->ByPid.Next) {
    ProcessItem& holder = *h;
    if (&holder == &newcomer || !Accepts(Rule::MatchLivePidParent, holder, newcomer)) continue;
    // Its exit was missed; it cannot have lived past the newcomer's birth.
    holder.IsLive = 0;
    holder.ExitTime = newcomer.CreationTime;
  }
}

ProcessItem* CZuProcessEnvLibrary::_FindParentFor(const ProcessItem& child, bool passOverHolders) {
  ProcessItem* parent = nullptr;
  if (!passOverHolders) {
    parent = FindItem(Rule::MatchLiveParentOf, child);
  } else {
    // The holders the child retires are no parents: they count as exited already.
    for (ProcessItem* c = Newest(pidIndex_, child.ParentProcessId); c && !parent; c = c->ByPid.Next) {
      if (Accepts(Rule::MatchLiveParentOf, *c, child) && !Accepts(Rule::MatchLivePidParent, *c, child)) parent = c;
    }
  }
  // A parent created at the same time or later is another process that reused the id.
  if (parent == nullptr || parent == &child || !(parent->CreationTime < child.CreationTime)) return nullptr;
  return parent;
}

void CZuProcessEnvLibrary::LinkToParent(ProcessItem& child, ProcessItem& parent) {
  ++parent.ChildCount;
  child.ParentPtr = &parent;
}

bool CZuProcessEnvLibrary::FindLiveProcess(uint32_t processId, FlatChain& out) {
  return engine_copies::FindWithKey(*this, Rule::MatchLivePid, processId, vex::kUnknownPid, vex::kAllOnes64, out);
}

bool CZuProcessEnvLibrary::FindProcessByUid(uint64_t processUid, FlatChain& out) {
  return engine_copies::FindWithKey(*this, Rule::MatchUid, vex::kUnknownPid, vex::kUnknownPid, processUid, out);
}

bool CZuProcessEnvLibrary::FindLiveProcessWithParent(uint32_t processId, uint32_t parentProcessId,
                                                     FlatChain& out) {
  return engine_copies::FindWithKey(*this, Rule::MatchLivePidParent, processId, parentProcessId, vex::kAllOnes64, out);
}

bool CZuProcessEnvLibrary::FindProcessAtTime(uint32_t processId, uint64_t time, FlatChain& out) {
  return engine_copies::FindAtTime(*this, processId, time, out);
}

ProcessItem* CZuProcessEnvLibrary::_FindAtTime(uint32_t processId, uint64_t time) {
  return engine_copies::PickAtTime(Newest(pidIndex_, processId), [](ProcessItem* item) { return item->ByPid.Next; }, processId, time);
}
