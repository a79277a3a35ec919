#include "module/object_model.h"

CMainModule g_MainModule;

bool CMainModule::Init() noexcept {
  ready_ = cs_.Ready();
  return ready_;
}

// The lock itself is deleted with the module's statics, after process detach.
void CMainModule::Term() noexcept { ready_ = false; }

BOOL CMainModule::DllMain(DWORD reason, void* /*reserved*/) noexcept {
  if (reason == DLL_PROCESS_ATTACH) return Init() ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) Term();
  return TRUE;
}

HRESULT InternalQueryInterface(void* object, const InterfaceMapEntry* map, REFIID iid, void** out) noexcept {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // The identifier arrives by reference, but a host written in C may pass null. The barrier
  // keeps the compiler from assuming a reference's address is never null.
  const IID* iidAddress = &iid;
  __asm__("" : "+r"(iidAddress));
  if (iidAddress == nullptr) return E_POINTER;
  if (object == nullptr || map == nullptr || map[0].Iid == nullptr) return E_NOINTERFACE;
  void* view = nullptr;
  if (::IsEqualGUID(iid, IID_IUnknown)) {
    // Whichever view is asked, the same pointer comes back, so comparing IUnknown pointers tells
    // whether two views belong to one object.
    view = map[0].View(object);
  } else {
    for (const InterfaceMapEntry* e = map; e->Iid != nullptr; ++e) {
      if (::IsEqualGUID(iid, *e->Iid)) {
        view = e->View(object);
        break;
      }
    }
  }
  if (view == nullptr) return E_NOINTERFACE;
  static_cast<IUnknown*>(view)->AddRef();
  *out = view;
  return S_OK;
}
