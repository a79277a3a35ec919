// The DLL entry and the four exports (ordinals and the shared entry of the last two are fixed
// by VexProcessEnv.def).
#include <windows.h>

#include "module/object_model.h"
#include "module/process_env_object.h"
#include "support/module_detach.h"
#include "support/module_heap.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace {

// Constructed before every other object of the module, so destroyed after all of them (the
// runtime destroys in reverse order): nothing of the module touches its heap again.
struct ModuleHeapRelease {
  ~ModuleHeapRelease() {
    if (vex::ProcessExiting()) return;
    vex::ReleaseModuleHeap();
  }
};
__attribute__((init_priority(101))) ModuleHeapRelease g_moduleHeapRelease;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  // The runtime destroys the module's objects after this returns; they need to know whether
  // the process is ending (reserved is then not null).
  if (reason == DLL_PROCESS_DETACH) vex::NoteModuleDetach(reserved != nullptr);
  (void)instance;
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
