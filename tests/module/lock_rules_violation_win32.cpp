// Wrong uses of the event queue's lock and of the lifecycle lock, one a line marked "refused":
// the Windows target's thread-safety check must reject every one of them (the lock_rules entry
// checks this file and expects exactly those errors). Not part of any program.
#include "intake/action_queue.h"
#include "module/plugin_lifecycle.h"

class LockRulesWrongUses {
 public:
  // The queue: its entries and the wake event only under its lock.
  static bool EmptyWithNoLock(ActionQueue& queue) {
    return queue.entries_.empty();  // refused
  }
  static void WakeWithNoLock(ActionQueue& queue) {
    ::SetEvent(queue.wake_);  // refused
  }
  static void TakeTwice(ActionQueue& queue) {
    CriticalSectionGuard hold(queue.lock_);
    CriticalSectionGuard again(queue.lock_);  // refused
  }
  // The lifecycle: the running flag only under its lock.
  static bool RunningWithNoLock(PluginLifecycle& lifecycle) {
    return lifecycle.running_ == 1;  // refused
  }
  static void StopLeavingItHeld(PluginLifecycle& lifecycle) {
    lifecycle.lock_.Enter();
    lifecycle.running_ = 0;
  }  // refused

  // Right uses beside them, which must pass.
  static size_t CountUnderTheLock(ActionQueue& queue) {
    CriticalSectionGuard hold(queue.lock_);
    return queue.entries_.size() + (queue.wake_ ? 1 : 0);
  }
  static bool RunningUnderTheLock(PluginLifecycle& lifecycle) {
    CriticalSectionGuard hold(lifecycle.lock_);
    return lifecycle.running_ == 1;
  }
};
