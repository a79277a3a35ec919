// Finding, loading and holding the sibling modules' interfaces. A sibling loaded with success
// is never unloaded by this module.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <string>

#include "siblings/sibling_interfaces.h"

// A file name resolved against this module's own folder; a full path comes back unchanged;
// empty when this module's path cannot be read.
std::wstring ModuleRelativePath(const std::wstring& name);
// The same rule for a given module path (the module's own in ModuleRelativePath).
std::wstring ModuleRelativePathFrom(const std::wstring& modulePath, const std::wstring& name);

// A service reached through the sibling's "QueryInterface" export (code 272). Empty or fully
// loaded for every reader: concurrent first loads are serialised inside LoadInterface by a
// small lock that only loaders take, and the interface is published last, so a reader sees
// either null or a service whose module is loaded for good. A failed load frees only the
// module it loaded itself, before anything was published.
class ServiceSlot {
 public:
  // 1 when the slot holds an interface afterwards, 0 on failure (the slot stays empty).
  int LoadInterface(const std::wstring& path);
  void* Interface() const;  // null until loaded
  HMODULE Module() const;
  bool IsLoaded() const { return Interface() != nullptr; }

  template <typename T>
  T* As() const { return static_cast<T*>(Interface()); }

  void* volatile interface_ = nullptr;
  volatile HMODULE module_ = nullptr;
  volatile LONG loading_ = 0;  // taken by loaders only
};

// A sibling's "DllGetInterface" and its companions.
class ModuleExports {
 public:
  int LoadModule(const std::wstring& nameOrPath);  // 1 on success
  void UnloadModule();                              // does nothing: siblings stay loaded

  HMODULE module_ = nullptr;
  DllRegisterServerFn DllRegisterServer_ = nullptr;
  DllRegisterServerFn DllUnregisterServer_ = nullptr;
  DllCanUnloadNowFn DllCanUnloadNow_ = nullptr;
  DllGetInterfaceFn DllGetInterface_ = nullptr;
};

// An IUnknown interface obtained through "DllGetInterface" for one identifier.
class InterfaceHolder {
 public:
  explicit InterfaceHolder(const GUID& iid) : iid_(iid) {}
  // E_NOINTERFACE when the module cannot be loaded, else DllGetInterface's result.
  HRESULT LoadInterface(const std::wstring& path);
  void ReleaseInterface();
  IUnknown* Get() const { return interface_; }

  template <typename T>
  T* As() const { return static_cast<T*>(interface_); }

  IUnknown* interface_ = nullptr;
  ModuleExports exports_;

 private:
  GUID iid_;
};
