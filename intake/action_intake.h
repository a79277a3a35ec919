// Event intake: the monitor binding, the two callbacks, and the single worker thread that turns
// queued records into tree changes.
//
// Lifecycle entry points (for Init and Uninit, which call them under the lifecycle lock; they
// are not meant to run concurrently with each other):
//   int ZuStartActionIntakeWith(...);  // 1: monitor bound, worker running, both callbacks registered
//   int ZuStopActionIntake();   // 1: callbacks unregistered and the worker ended in time
//
// When the worker has not ended 3000 ms after stop asked it to (a record assembly stuck in a
// sibling, say), stop gives it up: the worker is marked retired under the queue lock, so it
// takes no further record and runs no cleanup; it keeps its own wake event and a reference on
// this module until it leaves, so the module cannot be unloaded under it; the next start's
// worker waits for it to end before it touches anything. Stop then reports 0.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "intake/action_record.h"
#include "siblings/sibling_interfaces.h"

inline constexpr DWORD kIntakeWakeWaitMs = 60000;
inline constexpr int64_t kCleanupDueAfterSeconds = 60;  // strictly more than this
inline constexpr DWORD kIntakeStopWaitMs = 3000;
inline constexpr int32_t kActionCallbackResult = 2;

// The cleanup's retention interval in seconds for a tree of nodeCount records.
uint32_t ZuRetentionIntervalFor(LONG nodeCount) noexcept;
// Whether a cleanup is due by the clock: more than 60 s since the reference time; a clock set
// back never makes it due.
bool ZuCleanupDueByClock(int64_t nowSeconds, int64_t referenceSeconds) noexcept;

// What the worker does with the tree. The module's own is the engine with record assembly
// (module/wiring.h).
class IntakeTarget {
 public:
  // Takes ownership of a start record's copy and frees it.
  virtual void ProcessStart(ActionRecord* record) = 0;
  virtual void ProcessExit(uint32_t processId, uint32_t parentProcessId) = 0;
  virtual LONG NodeCount() = 0;
  virtual void ClearDead(uint32_t intervalSeconds) = 0;

 protected:
  ~IntakeTarget() = default;
};

int ZuStopActionIntake();
// Start with the monitor at monitorPath and the worker's work going to target (which must
// outlive the worker). Stop binds to the same path.
int ZuStartActionIntakeWith(const std::wstring& monitorPath, IntakeTarget& target);

// The monitor's callbacks: copy and queue a record of their own action code; always 2.
int32_t __stdcall ZuOnProcessStartAction(const ActionRecord* record);
int32_t __stdcall ZuOnProcessExitAction(const ActionRecord* record);
// Queues a packed copy of the first length bytes (7820 expected; the rest reads as zero) and
// wakes the worker, also when the copy could not be made.
void ZuEnqueueAction(const ActionRecord* record, size_t length) noexcept;

// The worker routine; context is the worker's own state, handed over by start.
DWORD WINAPI __ZuProcessMsgProc(LPVOID context);

// For tests and diagnostics.
bool ZuIntakeRunning() noexcept;          // a worker is current
DWORD ZuCurrentWorkerThreadId() noexcept;  // 0 when none
// Waits for a worker that stop gave up on, if no start has taken it over since; true when
// none is left running.
bool ZuWaitForRetiredWorker(DWORD milliseconds) noexcept;
