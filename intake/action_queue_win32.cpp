#include "intake/action_queue.h"

#include <stdlib.h>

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

ActionQueue::~ActionQueue() { FreeAll(); }

bool ActionQueue::AppendAndWake(ActionRecord* record) noexcept {
  bool added = false;
  {
    CriticalSectionGuard hold(lock_);
    if (record) {
      try {
        records_.push_back(record);
        added = true;
      } catch (...) {
      }
    }
    if (wake_) ::SetEvent(wake_);
  }
  if (record && !added) ZuFreeActionRecord(record);
  return added;
}

void ActionQueue::SetWakeEvent(HANDLE event) noexcept {
  CriticalSectionGuard hold(lock_);
  wake_ = event;
}

ActionRecord* ActionQueue::TakeHead(const volatile LONG* refuse) noexcept {
  CriticalSectionGuard hold(lock_);
  if ((refuse && *refuse) || records_.empty()) return nullptr;
  ActionRecord* head = records_.front();
  records_.pop_front();
  return head;
}

size_t ActionQueue::FreeAll() noexcept {
  std::deque<ActionRecord*> taken;
  {
    CriticalSectionGuard hold(lock_);
    taken.swap(records_);
  }
  for (ActionRecord* r : taken) ZuFreeActionRecord(r);
  return taken.size();
}

void ActionQueue::SetUnderLock(volatile LONG* flag) noexcept {
  CriticalSectionGuard hold(lock_);
  *flag = 1;
}

size_t ActionQueue::Size() noexcept {
  CriticalSectionGuard hold(lock_);
  return records_.size();
}

ActionQueue& ZuActionQueue() {
  static ActionQueue queue;
  return queue;
}
