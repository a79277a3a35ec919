#include "intake/action_intake.h"

#include <string.h>

#include <memory>
#include <utility>

#include "intake/action_queue.h"
#include "siblings/contained_call.h"
#include "siblings/interface_loader.h"
#include "siblings/sibling_names.h"
#include "support/handles.h"
#include "support/trace_streams.h"
#include "support/system_seam.h"

namespace {

// One binding step: the monitor's interface, obtained afresh and released at the end.
class MonitorBinding {
 public:
  explicit MonitorBinding(const std::wstring& path) : holder_(IID_IRegisterActionCallback) {
    const HRESULT hr = holder_.LoadInterface(path);
    error_ = ::GetLastError();
    ok_ = hr >= 0 && holder_.Get() != nullptr;
  }
  ~MonitorBinding() {
    if (ok_) {
      InterfaceHolder* holder = &holder_;
      vex::CallContained([holder] { holder->ReleaseInterface(); });
    }
  }
  MonitorBinding(const MonitorBinding&) = delete;
  MonitorBinding& operator=(const MonitorBinding&) = delete;

  bool ok() const { return ok_; }
  DWORD error() const { return error_; }

  void Register() {
    IRegisterActionCallback* monitor = holder_.As<IRegisterActionCallback>();
    vex::CallContained([monitor] { monitor->RegisterActionCallback(ZuOnProcessStartAction, kActionProcessStart); });
    vex::CallContained([monitor] { monitor->RegisterActionCallback(ZuOnProcessExitAction, kActionProcessExit); });
  }
  void Unregister() {
    IRegisterActionCallback* monitor = holder_.As<IRegisterActionCallback>();
    vex::CallContained([monitor] { monitor->UnregisterActionCallback(ZuOnProcessStartAction, kActionProcessStart); });
    vex::CallContained([monitor] { monitor->UnregisterActionCallback(ZuOnProcessExitAction, kActionProcessExit); });
  }

 private:
  InterfaceHolder holder_;
  DWORD error_ = 0;
  bool ok_ = false;
};

void WriteBindFailure(DWORD error) { g_TraceIntake << L"加载spRegisterActionCallback接口的失败：" << error; }

// A worker's own state. Shared by the intake state and the worker itself, so that a worker
// stop has given up on still has its event when it finally returns from its record.
struct WorkerContext {
  volatile LONG stop = 0;     // set by stop before the wake signal
  volatile LONG retired = 0;  // set under the queue lock once stop has given up waiting
  EventHandle wake;
  ThreadHandle predecessor;   // a retired worker this one must outlast before it starts
  ModuleReference moduleRef;  // the worker takes it over as it starts
  IntakeTarget* target = nullptr;
  // The worker's share, set before its thread starts and taken over by the thread as its
  // first step: the thread start passes only a plain pointer.
  std::shared_ptr<WorkerContext> workerShare;
};

struct IntakeState {
  std::shared_ptr<WorkerContext> current;
  ThreadHandle thread;
  DWORD threadId = 0;
  ThreadHandle retired;  // the last worker stop gave up on, until a start takes it over
  std::wstring monitorPath;
};

IntakeState g_intake;

uint32_t ReadActionCode(const ActionRecord* record) noexcept {
  uint32_t code = 0;
  const ActionRecord* r = record;
  if (vex::CallContained([&code, r] { ::memcpy(&code, reinterpret_cast<const char*>(r) + 4, sizeof(code)); }) !=
      vex::CallOutcome::Completed)
    return 0;
  return code;
}

int32_t QueueIfCode(const ActionRecord* record, uint32_t code) noexcept {
  if (record && ReadActionCode(record) == code) ZuEnqueueAction(record, kActionRecordSize);
  return kActionCallbackResult;
}

// Waits until the retired predecessor has left; false when stop came meanwhile. Even then
// this worker leaves only after its predecessor, so whoever waits for this one waits for both.
bool AwaitPredecessor(WorkerContext& ctx) noexcept {
  HANDLE waits[2] = {ctx.predecessor.get(), ctx.wake.get()};
  for (;;) {
    const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) break;
    if (ctx.stop) {
      ::WaitForSingleObject(ctx.predecessor.get(), INFINITE);
      return false;
    }
  }
  ctx.predecessor.reset();
  // Wake signals consumed while waiting: drain what they announced at once.
  ::SetEvent(ctx.wake.get());
  return true;
}

void Dispatch(WorkerContext& ctx, QueuedAction* action) noexcept {
  ActionQueue& queue = ZuActionQueue();
  switch (action->ActionCode) {
    case kActionProcessStart: {
      // Record assembly reads a whole record; only the one in hand is ever expanded.
      ActionRecord* record = ZuAllocateActionRecord();
      if (record) ExpandAction(*action, *record);
      queue.Release(action);
      if (!record) return;  // memory exhausted: this event is lost
      try {
        ctx.target->ProcessStart(record);  // frees the record
      } catch (...) {
      }
      return;
    }
    case kActionProcessExit:
      try {
        ctx.target->ProcessExit(action->ProcessId, action->ParentProcessId);
      } catch (...) {
      }
      break;
    default:
      break;
  }
  queue.Release(action);
}

void RunWorkerLoop(WorkerContext& ctx) {
  int64_t reference = vex::Seam().CalendarSecondsNow();
  for (;;) {
    const bool timedOut = vex::Seam().WaitForEvent(ctx.wake.get(), kIntakeWakeWaitMs) == vex::kWaitTimedOut;
    if (ctx.stop) return;
    while (QueuedAction* action = ZuActionQueue().TakeHead(&ctx.retired)) Dispatch(ctx, action);
    if (ctx.retired) return;
    try {
      const uint32_t interval = ZuRetentionIntervalFor(ctx.target->NodeCount());
      if (timedOut || ZuCleanupDueByClock(vex::Seam().CalendarSecondsNow(), reference)) {
        ctx.target->ClearDead(interval);
        reference = vex::Seam().CalendarSecondsNow();
      }
    } catch (...) {
    }
  }
}

void RunWorker(WorkerContext& ctx) noexcept {
  if (ctx.predecessor && !AwaitPredecessor(ctx)) return;
  try {
    RunWorkerLoop(ctx);
  } catch (...) {
    // Only a clock or a wait that fails by throwing gets here; the worker ends.
  }
}

int StartIntake(const std::wstring& monitorPath, IntakeTarget& target) {
  if (g_intake.current) return 1;  // already running
  g_intake.monitorPath = monitorPath;
  MonitorBinding monitor(monitorPath);
  if (!monitor.ok()) {
    WriteBindFailure(monitor.error());
    return 0;
  }

  // Memory exhausted here throws, and the caller's boundary reports 0.
  std::shared_ptr<WorkerContext> ctx = std::make_shared<WorkerContext>();
  uint32_t eventError = 0;
  ctx->wake.reset(static_cast<HANDLE>(vex::Seam().CreateWakeEvent(&eventError)));
  if (!ctx->wake) return 0;
  ctx->stop = 0;
  ctx->target = &target;
  // The worker keeps this module loaded until it has left its own code.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&__ZuProcessMsgProc)), ctx->moduleRef.put()))
    ctx->moduleRef.release();  // no reference was taken
  ctx->predecessor = std::move(g_intake.retired);

  ZuActionQueue().SetWakeEvent(ctx->wake.get());
  ctx->workerShare = ctx;
  uint32_t threadId = 0;
  uint32_t error = 0;
  HANDLE thread = vex::Seam().StartThread(reinterpret_cast<void*>(&__ZuProcessMsgProc), ctx.get(), &threadId, &error);
  if (!thread) {
    g_TraceIntake << L"Create Thread __ZuProcessMsgProc失败：" << error;
    ZuActionQueue().SetWakeEvent(nullptr);
    g_intake.retired = std::move(ctx->predecessor);
    ctx->workerShare.reset();  // ends with ctx, and the module reference the worker would have taken
    return 0;
  }
  g_intake.current = std::move(ctx);
  g_intake.thread.reset(thread);
  g_intake.threadId = threadId;

  monitor.Register();
  return 1;
}

}  // namespace

int32_t __stdcall ZuOnProcessStartAction(const ActionRecord* record) { return QueueIfCode(record, kActionProcessStart); }

int32_t __stdcall ZuOnProcessExitAction(const ActionRecord* record) { return QueueIfCode(record, kActionProcessExit); }

void ZuEnqueueAction(const ActionRecord* record, size_t length) noexcept {
  QueuedAction* packed = nullptr;
  if (record) {
    // The monitor's memory is read once, into this thread's stack: a bad pointer costs this
    // event, not the monitor's thread, and leaves nothing half allocated.
    ActionRecord copy;
    ::memset(&copy, 0, sizeof(copy));
    const size_t n = length < kActionRecordSize ? length : kActionRecordSize;
    if (vex::CallContained([&copy, record, n] { ::memcpy(&copy, record, n); }) == vex::CallOutcome::Completed)
      packed = ZuActionQueue().Pack(copy);
  }
  // The worker is woken whether or not the copy could be queued.
  ZuActionQueue().AppendAndWake(packed);
}

DWORD WINAPI __ZuProcessMsgProc(LPVOID context) {
  ModuleReference self;
  {
    const std::shared_ptr<WorkerContext> ctx = std::move(static_cast<WorkerContext*>(context)->workerShare);
    // The reference is the thread's own from here: it is given back as the thread leaves.
    self = std::move(ctx->moduleRef);
    RunWorker(*ctx);
  }  // the worker's share goes before the module reference does
  ExitThreadReleasing(std::move(self));
}

int ZuStartActionIntakeWith(const std::wstring& monitorPath, IntakeTarget& target) {
  try {
    return StartIntake(monitorPath, target);
  } catch (...) {
    return 0;
  }
}

int ZuStopActionIntake() {
  int result = 1;
  try {
    // The path the start bound is used as it stands: a copy could fail for want of memory and
    // leave the callbacks registered in a monitor that outlives this module.
    std::wstring fallback;
    if (g_intake.monitorPath.empty()) fallback = ModuleRelativePath(vex::kActionMonitorModule);
    MonitorBinding monitor(g_intake.monitorPath.empty() ? fallback : g_intake.monitorPath);
    if (monitor.ok()) {
      monitor.Unregister();
    } else {
      WriteBindFailure(monitor.error());
      result = 0;
    }
  } catch (...) {
    result = 0;
  }

  if (const std::shared_ptr<WorkerContext> ctx = g_intake.current) {
    ::InterlockedExchange(&ctx->stop, 1);
    ::SetEvent(ctx->wake.get());
    // Through the seam like the worker's own wait, so tests can see it and play it out.
    if (vex::Seam().WaitForEvent(g_intake.thread.get(), kIntakeStopWaitMs) == vex::kWaitSignalled) {
      g_intake.thread.reset();
    } else {
      // Given up: it takes no further record, and the next worker waits for it.
      ZuActionQueue().SetUnderLock(&ctx->retired);
      g_intake.retired = std::move(g_intake.thread);
      result = 0;
    }
    ZuActionQueue().SetWakeEvent(nullptr);
    g_intake.current.reset();
    g_intake.threadId = 0;
    ZuActionQueue().FreeAll();
  }
  return result;
}

bool ZuIntakeRunning() noexcept { return g_intake.current != nullptr; }

DWORD ZuCurrentWorkerThreadId() noexcept { return g_intake.threadId; }

bool ZuWaitForRetiredWorker(DWORD milliseconds) noexcept {
  if (!g_intake.retired) return true;
  if (::WaitForSingleObject(g_intake.retired.get(), milliseconds) != WAIT_OBJECT_0) return false;
  g_intake.retired.reset();
  return true;
}
