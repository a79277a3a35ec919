#include "intake/action_queue.h"

#include <stdlib.h>

#include "support/module_detach.h"
#include "support/module_heap.h"

namespace {
volatile LONG g_liveCopies = 0;
}  // namespace

ActionRecord* ZuAllocateActionRecord() noexcept {
  // Zero-filled, so a shorter record's texts still end inside their spans.
  void* block = ::calloc(1, kActionRecordSize);
  if (!block) return nullptr;
  ::InterlockedIncrement(&g_liveCopies);
  return static_cast<ActionRecord*>(block);
}

void ZuFreeActionRecord(ActionRecord* record) noexcept {
  if (!record) return;
  ::InterlockedDecrement(&g_liveCopies);
  ::free(record);
}

LONG ZuLiveActionRecordCopies() noexcept { return g_liveCopies; }

ActionQueue::ActionQueue() = default;

ActionQueue::~ActionQueue() {
  // At process exit a callback may have been stopped inside the lock: the entries are left to
  // the process.
  if (vex::ProcessExiting()) return;
  FreeAll();
}

// Copies come and go in bursts: on the module's heap a worked-off backlog gives its chunks back
// as they empty, even while newer events stay queued.
QueuedAction* ActionQueue::Pack(const ActionRecord& record) noexcept {
  void* block = vex::ModuleHeapAllocate(PackedActionSize(record));
  if (!block) return nullptr;
  ::InterlockedIncrement(&g_liveCopies);
  return PackAction(record, block);
}

void ActionQueue::Release(QueuedAction* action) noexcept {
  if (!action) return;
  ::InterlockedDecrement(&g_liveCopies);
  vex::ModuleHeapFree(action);
}

bool ActionQueue::AppendAndWake(QueuedAction* action) noexcept {
  bool added = false;
  {
    CriticalSectionGuard hold(lock_);
    if (action) {
      try {
        entries_.push_back(action);
        added = true;
      } catch (...) {
      }
    }
    if (wake_) ::SetEvent(wake_);
  }
  if (action && !added) Release(action);
  return added;
}

void ActionQueue::SetWakeEvent(HANDLE event) noexcept {
  CriticalSectionGuard hold(lock_);
  wake_ = event;
}

QueuedAction* ActionQueue::TakeHead(const volatile LONG* refuse) noexcept {
  CriticalSectionGuard hold(lock_);
  if ((refuse && *refuse) || entries_.empty()) return nullptr;
  QueuedAction* head = entries_.front();
  entries_.pop_front();
  return head;
}

size_t ActionQueue::FreeAll() noexcept {
  // What is queued now, taken one at a time: an empty deque to swap with would itself need
  // memory, and this runs at stop and unload, when there may be none left.
  size_t count = 0;
  {
    CriticalSectionGuard hold(lock_);
    count = entries_.size();
  }
  size_t freed = 0;
  for (; freed < count; ++freed) {
    QueuedAction* a = nullptr;
    {
      CriticalSectionGuard hold(lock_);
      if (entries_.empty()) break;
      a = entries_.front();
      entries_.pop_front();
    }
    Release(a);
  }
  return freed;
}

void ActionQueue::SetUnderLock(volatile LONG* flag) noexcept {
  CriticalSectionGuard hold(lock_);
  *flag = 1;
}

size_t ActionQueue::Size() noexcept {
  CriticalSectionGuard hold(lock_);
  return entries_.size();
}

ActionQueue& ZuActionQueue() {
  static ActionQueue queue;
  return queue;
}
