// A module that runs event intake over its own engine, for the module-lifetime tests.
#include <windows.h>

#include "engine/process_env_library.h"
#include "intake/action_intake.h"
#include "module/wiring.h"
#include "probes/common_startup.h"
#include "tests/reference/record_forms.h"
#include "support/handles.h"

namespace {

DWORD WINAPI TakeTreeLock(LPVOID) {
  CZuProcessEnvLibrary& engine = CZuProcessEnvLibrary::Instance();
  engine.WriteLock();
  engine.WriteUnlock();
  return 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) int __stdcall IntakeHostStart(const wchar_t* monitorPath, const wchar_t* certProbePath) {
  if (certProbePath) g_spCertProbe.LoadInterface(certProbePath);
  static EngineIntakeTarget target(CZuProcessEnvLibrary::Instance());
  return ZuStartActionIntakeWith(monitorPath, target);
}

__declspec(dllexport) int __stdcall IntakeHostStop() { return ZuStopActionIntake(); }

// A handle on the current worker thread, for the caller to wait on and close.
__declspec(dllexport) HANDLE __stdcall IntakeHostOpenWorker() {
  return ::OpenThread(SYNCHRONIZE, FALSE, ZuCurrentWorkerThreadId());
}

__declspec(dllexport) int __stdcall IntakeHostIsLive(uint32_t processId) {
  ProcessItem item;
  return FindLiveProcess(CZuProcessEnvLibrary::Instance(), processId, item) ? 1 : 0;
}

// 1 when another thread can take the tree lock exclusively within the time.
__declspec(dllexport) int __stdcall IntakeHostTreeLockFree(DWORD milliseconds) {
  const ThreadHandle thread(::CreateThread(nullptr, 0, TakeTreeLock, nullptr, 0, nullptr));
  if (!thread) return 0;
  return ::WaitForSingleObject(thread.get(), milliseconds) == WAIT_OBJECT_0 ? 1 : 0;
}

}  // extern "C"
