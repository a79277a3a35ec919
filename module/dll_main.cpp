// The DLL entry and the four exports (ordinals and the shared entry of the last two are fixed
// by VexProcessEnv.def).
#include <windows.h>

#include "module/object_model.h"
#include "module/process_env_object.h"
#include "support/module_detach.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  // The runtime destroys the module's objects after this returns; they need to know whether
  // the process is ending (reserved is then not null).
  if (reason == DLL_PROCESS_DETACH) vex::NoteModuleDetach(reserved != nullptr);
  return g_MainModule.DllMain(reason, reserved);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow(void) { return ZuDllCanUnloadNow(); }

// The identifier arrives by reference; a host written in C may still pass null.
extern "C" HRESULT STDAPICALLTYPE DllGetInterface(const GUID* iid, void** object) {
  if (iid == nullptr) return E_POINTER;
  return ZuDllGetInterface(*iid, object);
}

// Also exported as DllUnregisterServer: nothing to register either way.
extern "C" HRESULT STDAPICALLTYPE DllRegisterServer(void) { return ZuDllRegisterServer(); }
