#include <windows.h>
#include <shlwapi.h>

#include "siblings/contained_call.h"
#include "siblings/interface_loader.h"
#include "support/handles.h"

namespace {

constexpr DWORD kPathChars = MAX_PATH;  // 260

// The full path of a module's file; empty when it cannot be read whole.
std::wstring ModuleFilePath(HMODULE module) {
  wchar_t buffer[kPathChars] = {};
  DWORD n = ::GetModuleFileNameW(module, buffer, kPathChars);
  if (n == 0 || n >= kPathChars) return std::wstring();
  return std::wstring(buffer, n);
}

HMODULE ThisModule() {
  HMODULE module = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

// A relative name against the host executable's folder; a full path stays as it is.
std::wstring HostRelativePath(const std::wstring& name) {
  if (!::PathIsRelativeW(name.c_str())) return name;
  return ModuleRelativePathFrom(ModuleFilePath(nullptr), name);
}

// Serialises the loaders of one slot. Held only around a first load, so a short spin with
// yields is enough, and it needs no construction (slots are module-wide objects).
class SlotLoaderLock {
 public:
  explicit SlotLoaderLock(volatile LONG& word) : word_(word) {
    for (unsigned spins = 0; ::InterlockedCompareExchange(&word_, 1, 0) != 0; ++spins) ::Sleep(spins < 64 ? 0 : 1);
  }
  ~SlotLoaderLock() { ::InterlockedExchange(&word_, 0); }
  SlotLoaderLock(const SlotLoaderLock&) = delete;
  SlotLoaderLock& operator=(const SlotLoaderLock&) = delete;

 private:
  volatile LONG& word_;
};

}  // namespace

std::wstring ModuleRelativePathFrom(const std::wstring& modulePath, const std::wstring& name) {
  if (!::PathIsRelativeW(name.c_str())) return name;
  if (modulePath.empty() || modulePath.size() >= kPathChars) return std::wstring();
  wchar_t buffer[kPathChars] = {};
  modulePath.copy(buffer, modulePath.size());
  ::PathRemoveFileSpecW(buffer);
  if (!::PathAppendW(buffer, name.c_str())) return std::wstring();
  return buffer;
}

std::wstring ModuleRelativePath(const std::wstring& name) {
  if (!::PathIsRelativeW(name.c_str())) return name;
  return ModuleRelativePathFrom(ModuleFilePath(ThisModule()), name);
}

void* ServiceSlot::Interface() const { return __atomic_load_n(&interface_, __ATOMIC_ACQUIRE); }

HMODULE ServiceSlot::Module() const { return __atomic_load_n(&module_, __ATOMIC_ACQUIRE); }

int ServiceSlot::LoadInterface(const std::wstring& path) {
  if (Interface() && Module()) return 1;
  SlotLoaderLock lock(loading_);
  if (Interface() && Module()) return 1;  // another thread loaded it meanwhile

  std::wstring full = HostRelativePath(path);
  if (full.empty()) return 0;
  // Given back on every failure below; kept for good once the service is published.
  ModuleReference module(::LoadLibraryW(full.c_str()));
  if (!module) return 0;
  auto query = reinterpret_cast<ServiceQueryInterfaceFn>(
      reinterpret_cast<void*>(::GetProcAddress(module.get(), "QueryInterface")));
  if (!query) return 0;
  // The service is collected in a local and published last, so no reader sees half a load.
  void* service = nullptr;
  int result = 0;
  if (vex::CallContained([&] { result = query(kServiceQueryCode, &service); }) != vex::CallOutcome::Completed ||
      result == 0 || service == nullptr)
    return 0;
  __atomic_store_n(&module_, module.release(), __ATOMIC_RELEASE);
  __atomic_store_n(&interface_, service, __ATOMIC_RELEASE);
  return 1;
}

int ModuleExports::LoadModule(const std::wstring& nameOrPath) {
  UnloadModule();
  ModuleReference loaded;
  if (::PathIsRelativeW(nameOrPath.c_str())) {
    std::wstring own = ModuleRelativePath(nameOrPath);
    if (!own.empty()) loaded.reset(::LoadLibraryW(own.c_str()));
    if (!loaded) {
      std::wstring host = HostRelativePath(nameOrPath);
      if (!host.empty()) loaded.reset(::LoadLibraryW(host.c_str()));
    }
  } else {
    // The sibling's own dependencies are searched for in its folder first.
    loaded.reset(::LoadLibraryExW(nameOrPath.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  }
  if (!loaded) return 0;

  auto get = reinterpret_cast<DllGetInterfaceFn>(
      reinterpret_cast<void*>(::GetProcAddress(loaded.get(), "DllGetInterface")));
  if (!get) {
    loaded.reset();
    // Nothing may point into the module just freed.
    module_ = nullptr;
    DllRegisterServer_ = DllUnregisterServer_ = nullptr;
    DllCanUnloadNow_ = nullptr;
    DllGetInterface_ = nullptr;
    return 0;
  }
  // Siblings stay loaded once loaded: the reference is kept for good.
  HMODULE module = loaded.release();
  module_ = module;
  DllGetInterface_ = get;
  DllRegisterServer_ = reinterpret_cast<DllRegisterServerFn>(reinterpret_cast<void*>(::GetProcAddress(module, "DllRegisterServer")));
  DllUnregisterServer_ =
      reinterpret_cast<DllRegisterServerFn>(reinterpret_cast<void*>(::GetProcAddress(module, "DllUnregisterServer")));
  DllCanUnloadNow_ = reinterpret_cast<DllCanUnloadNowFn>(reinterpret_cast<void*>(::GetProcAddress(module, "DllCanUnloadNow")));
  return 1;
}

// Siblings stay loaded once loaded: nothing is freed, nothing is cleared.
void ModuleExports::UnloadModule() {}

HRESULT InterfaceHolder::LoadInterface(const std::wstring& path) {
  if (!exports_.LoadModule(path)) return E_NOINTERFACE;
  IUnknown* before = interface_;
  HRESULT hr = E_UNEXPECTED;
  DllGetInterfaceFn get = exports_.DllGetInterface_;
  if (vex::CallContained([&] { hr = get(iid_, reinterpret_cast<void**>(&interface_)); }) != vex::CallOutcome::Completed) {
    // Whatever a faulting entry point left in the field cannot be trusted.
    interface_ = before;
    hr = E_UNEXPECTED;
  }
  if (FAILED(hr)) exports_.UnloadModule();
  return hr;
}

void InterfaceHolder::ReleaseInterface() {
  IUnknown* held = interface_;
  if (!held) return;
  interface_ = nullptr;
  vex::CallContained([held] { held->Release(); });
}
