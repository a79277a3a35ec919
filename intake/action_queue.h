// The queue between the monitor's callbacks and the worker: packed copies of event records in
// arrival order, guarded by one critical section that is held for a single append or removal
// only, never while a record is processed.
#pragma once

#include <windows.h>
#include <stddef.h>

#include <deque>

#include "intake/action_record.h"
#include "intake/queued_action.h"
#include "support/critical_section.h"

// Whole records come from the C runtime heap and go back through ZuFreeActionRecord, whoever
// processes them. The live count covers these and the queue's packed copies: it is how tests
// see that every copy is freed exactly once.
// A zero-filled record, or null when memory is exhausted.
ActionRecord* ZuAllocateActionRecord() noexcept;
void ZuFreeActionRecord(ActionRecord* record) noexcept;
LONG ZuLiveActionRecordCopies() noexcept;

class ActionQueue {
 public:
  ActionQueue();
  ~ActionQueue();
  ActionQueue(const ActionQueue&) = delete;
  ActionQueue& operator=(const ActionQueue&) = delete;

  // A packed copy of record on the module's heap, or null when memory is exhausted.
  QueuedAction* Pack(const ActionRecord& record) noexcept;
  // Frees a packed copy (null is ignored), once it is off the queue.
  void Release(QueuedAction* action) noexcept;

  // Takes ownership of action (null: nothing to add) and signals the current wake event
  // either way; false when nothing was added (a copy that cannot be queued is freed).
  bool AppendAndWake(QueuedAction* action) noexcept;
  // The event AppendAndWake signals; null while intake is stopped. Set and read under the
  // lock, so a callback never signals a handle that has been closed.
  void SetWakeEvent(HANDLE event) noexcept;
  // The oldest entry, or null when the queue is empty or refuse (read under the lock) is set.
  QueuedAction* TakeHead(const volatile LONG* refuse = nullptr) noexcept;
  // Frees every queued entry unprocessed; returns how many there were.
  size_t FreeAll() noexcept;
  // Sets *flag to 1 under the lock, so a worker that reads it in TakeHead sees it before its
  // next removal.
  void SetUnderLock(volatile LONG* flag) noexcept;
  size_t Size() noexcept;

 private:
  friend class LockRulesWrongUses;  // the uses the native build must refuse (tests/)

  CriticalSection lock_;
  std::deque<QueuedAction*> entries_ VEX_GUARDED_BY(lock_);
  HANDLE wake_ VEX_GUARDED_BY(lock_) = nullptr;
};

// The module-wide queue, created when the module loads.
ActionQueue& ZuActionQueue();
