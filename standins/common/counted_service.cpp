// Stand-in for a sibling reached through "DllGetInterface" (outbox.dll, Taskrun.dll): one
// static object with a counted IUnknown, and exported counters so tests can see every
// reference it handed out and every Release it received.
//
// Build switches: STANDIN_SERVICE_IID (the identifier it answers for), STANDIN_NO_GET_INTERFACE
// (the export is missing), STANDIN_REFUSE (DllGetInterface answers E_ACCESSDENIED and no
// interface), STANDIN_FAULT (DllGetInterface writes a stray pointer, then faults).
#include <windows.h>
#include <unknwn.h>

#include "siblings/sibling_interfaces.h"

namespace {

volatile LONG g_references = 0;
volatile LONG g_releaseCalls = 0;
volatile LONG g_handedOut = 0;

class CountedService final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == STANDIN_SERVICE_IID) {
      AddRef();
      *object = this;
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ::InterlockedIncrement(&g_references); }
  ULONG STDMETHODCALLTYPE Release() override {
    ::InterlockedIncrement(&g_releaseCalls);
    return ::InterlockedDecrement(&g_references);
  }
};

CountedService g_service;

}  // namespace

#ifndef STANDIN_NO_GET_INTERFACE
extern "C" __declspec(dllexport) HRESULT __stdcall DllGetInterface(const GUID& iid, void** object) {
  if (!object) return E_POINTER;
#if defined(STANDIN_FAULT)
  (void)iid;
  *object = reinterpret_cast<void*>(0x10);
  *static_cast<volatile int*>(nullptr) = 1;
  return S_OK;
#elif defined(STANDIN_REFUSE)
  (void)iid;
  *object = nullptr;
  return E_ACCESSDENIED;
#else
  if (iid != STANDIN_SERVICE_IID) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  g_service.AddRef();
  ::InterlockedIncrement(&g_handedOut);
  *object = &g_service;
  return S_OK;
#endif
}
#endif

extern "C" __declspec(dllexport) HRESULT __stdcall DllCanUnloadNow() { return g_references == 0 ? S_OK : S_FALSE; }

// References currently held on the service object.
extern "C" __declspec(dllexport) LONG __stdcall StandinReferenceCount() { return g_references; }
// Release calls received so far.
extern "C" __declspec(dllexport) LONG __stdcall StandinReleaseCount() { return g_releaseCalls; }
// Interfaces handed out by DllGetInterface so far.
extern "C" __declspec(dllexport) LONG __stdcall StandinHandedOutCount() { return g_handedOut; }
