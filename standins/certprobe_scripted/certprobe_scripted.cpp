// CertProbe.dll variant for tests; not product code. GetSignName answers by the path:
// - a path with a folder named "block" blocks until CertProbeReleaseBlocked (or 60 s), then
//   answers "Blocking Signer";
// - a path with a folder named "fault" raises an access violation inside the call;
// - a path with a folder named "slow" answers "Slow Signer" after 2 s;
// - a path with a folder named "hang" never returns;
// - any other path answers "Scripted Signer".
// Exports besides "QueryInterface": CertProbeWaitBlocked(ms) (1 once a call is blocked),
// CertProbeReleaseBlocked(), CertProbeBlockedCalls() (calls that have blocked so far),
// CertProbeHungCalls() (calls that entered a "hang" path).
#include <windows.h>
#include <wchar.h>

#include "siblings/sibling_interfaces.h"

namespace {

HANDLE g_blocked = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
HANDLE g_never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
volatile LONG g_blockedCalls = 0;
volatile LONG g_hungCalls = 0;

void Answer(void* area, const wchar_t* name) { ::wcscpy(static_cast<wchar_t*>(area), name); }

class ScriptedCertProbe final : public ICertProbe {
 public:
  int Reserved0() override { return 0; }
  int GetSignName(const wchar_t* path, void* area) override {
    if (path && ::wcsstr(path, L"\\block\\")) {
      ::InterlockedIncrement(&g_blockedCalls);
      ::SetEvent(g_blocked);
      ::WaitForSingleObject(g_release, 60000);
      Answer(area, L"Blocking Signer");
      return 1;
    }
    if (path && ::wcsstr(path, L"\\slow\\")) {
      ::Sleep(2000);
      Answer(area, L"Slow Signer");
      return 1;
    }
    if (path && ::wcsstr(path, L"\\hang\\")) {
      ::InterlockedIncrement(&g_hungCalls);
      ::WaitForSingleObject(g_never, INFINITE);
    }
    if (path && ::wcsstr(path, L"\\fault\\")) {
      // A low address, not null, read back from a volatile: the compiler must emit the store
      // as written and cannot see where it goes.
      volatile int* volatile target = reinterpret_cast<volatile int*>(static_cast<uintptr_t>(0x10));
      *target = 1;
    }
    Answer(area, L"Scripted Signer");
    return 1;
  }
};

ScriptedCertProbe g_probe;

}  // namespace

extern "C" {

__declspec(dllexport) int __stdcall QueryInterface(int code, void** service) {
  if (!service || code != kServiceQueryCode) return 0;
  *service = &g_probe;
  return 1;
}

__declspec(dllexport) int __stdcall CertProbeWaitBlocked(DWORD milliseconds) {
  return ::WaitForSingleObject(g_blocked, milliseconds) == WAIT_OBJECT_0 ? 1 : 0;
}

__declspec(dllexport) void __stdcall CertProbeReleaseBlocked(void) { ::SetEvent(g_release); }

__declspec(dllexport) int __stdcall CertProbeBlockedCalls(void) { return g_blockedCalls; }

__declspec(dllexport) int __stdcall CertProbeHungCalls(void) { return g_hungCalls; }

}  // extern "C"
