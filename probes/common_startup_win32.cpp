#include <windows.h>

#include <atomic>

#include "probes/common_startup.h"
#include "siblings/sibling_interfaces.h"
#include "siblings/sibling_names.h"
#include "support/trace_streams.h"

bool OsVistaOrLater = false;
ServiceSlot g_spCertProbe;
InterfaceHolder g_spOutbox(IID_OutboxService);
InterfaceHolder g_spTaskrun(IID_TaskrunService);

namespace {

using Wow64DisableFn = BOOL(WINAPI*)(PVOID*);
using Wow64RevertFn = BOOL(WINAPI*)(PVOID);

// Written by the start-up before any worker runs, read by every thread afterwards.
std::atomic<Wow64DisableFn> g_disableRedirection{nullptr};
std::atomic<Wow64RevertFn> g_revertRedirection{nullptr};

bool ProcessIsShuttingDown() {
  using ShutdownFn = BOOLEAN(NTAPI*)(void);
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  auto inProgress = ntdll ? reinterpret_cast<ShutdownFn>(
                                reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlDllShutdownInProgress")))
                          : nullptr;
  return inProgress && inProgress();
}

// The end of the module's life: the reporting and scheduling services give back the one
// interface each holds. When the whole process is exiting, the siblings have already been
// told to detach and are not called any more. The signature and digest services are never
// released.
struct ReleaseHoldersAtUnload {
  ReleaseHoldersAtUnload() = default;
  ReleaseHoldersAtUnload(const ReleaseHoldersAtUnload&) = delete;
  ReleaseHoldersAtUnload& operator=(const ReleaseHoldersAtUnload&) = delete;
  ~ReleaseHoldersAtUnload() {
    if (ProcessIsShuttingDown()) return;
    for (InterfaceHolder* holder : {&g_spOutbox, &g_spTaskrun}) {
      holder->ReleaseInterface();
      holder->exports_.UnloadModule();
    }
  }
};
// Defined after the holders, so it is destroyed before them.
ReleaseHoldersAtUnload g_releaseHoldersAtUnload;

void LoadHolder(InterfaceHolder& holder, const wchar_t* fileName, const wchar_t* failureLine) {
  std::wstring path = ModuleRelativePath(fileName);
  g_TraceStartup << L"Begin load [" << path << L"]";
  if (holder.LoadInterface(path) < 0) {
    DWORD error = ::GetLastError();  // before any insertion can touch it
    g_TraceStartup << failureLine << error;
    holder.ReleaseInterface();
  }
}

}  // namespace

bool ZuVerifyOsVersion(DWORD major, DWORD minor, BYTE comparison) {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = major;
  info.dwMinorVersion = minor;
  DWORDLONG mask = 0;
  mask = ::VerSetConditionMask(mask, VER_MAJORVERSION, comparison);
  mask = ::VerSetConditionMask(mask, VER_MINORVERSION, comparison);
  return ::VerifyVersionInfoW(&info, VER_MAJORVERSION | VER_MINORVERSION, mask) != FALSE;
}

void ZuInitilaizeCommon() {
  g_TraceStartup << L"Begin ZuInitilaizeCommon";
  OsVistaOrLater = ZuVerifyOsVersion(6, 0, VER_GREATER_EQUAL);

  if (HMODULE kernel32 = ::GetModuleHandleW(L"Kernel32.dll")) {
    g_disableRedirection.store(reinterpret_cast<Wow64DisableFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "Wow64DisableWow64FsRedirection"))));
    g_revertRedirection.store(reinterpret_cast<Wow64RevertFn>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "Wow64RevertWow64FsRedirection"))));
  }

  std::wstring certProbePath = ModuleRelativePath(vex::kSignatureServiceModule);
  g_TraceStartup << L"Begin load [" << certProbePath << L"]";
  if (g_spCertProbe.LoadInterface(certProbePath) == 0) {
    DWORD error = ::GetLastError();
    g_TraceStartup << L"fail g_spCertProbe LoadInterface Error! Error Code:" << error;
  }

  LoadHolder(g_spOutbox, vex::kReportingServiceModule, L"fail g_spOutbox LoadInterface Error! Error Code:");
  LoadHolder(g_spTaskrun, vex::kSchedulingServiceModule, L"fail g_spTaskrun LoadInterface Error! Error Code:");
}

// Siblings stay loaded and their interfaces held; the version flag and the redirection
// entries stay valid for a later start-up.
void ZuUninitializeCommon() {}

BOOL ZuDisableFsRedirection(PVOID* saved) {
  Wow64DisableFn disable = g_disableRedirection.load();
  return disable ? disable(saved) : FALSE;
}

BOOL ZuRevertFsRedirection(PVOID saved) {
  Wow64RevertFn revert = g_revertRedirection.load();
  return revert ? revert(saved) : FALSE;
}
