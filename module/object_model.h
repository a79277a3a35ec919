// The small object model behind the plugin object: a module object with the lock count of live
// objects, a multi-threaded root with an interlocked reference count, an interface map, the
// outermost wrapper that supplies IUnknown for every view, and the creator.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <new>

#include "support/critical_section.h"

// The DLL's module object. Its lock count is the number of plugin objects alive; nothing else
// raises it, so DllCanUnloadNow looks at it alone.
class CMainModule {
 public:
  CMainModule() = default;
  CMainModule(const CMainModule&) = delete;
  CMainModule& operator=(const CMainModule&) = delete;

  // Process attach: false refuses the load, which happens only when the module's own lock could
  // not be set up. The lock is the module object's as the object model has it; the module's
  // code takes the locks it needs elsewhere, and none enters this one.
  bool Init() noexcept;
  // Process detach.
  void Term() noexcept;
  bool IsReady() const noexcept { return ready_; }

  LONG Lock() noexcept { return ::InterlockedIncrement(&lockCount_); }
  LONG Unlock() noexcept { return ::InterlockedDecrement(&lockCount_); }
  LONG GetLockCount() const noexcept { return lockCount_; }

  HRESULT DllCanUnloadNow() const noexcept { return GetLockCount() == 0 ? S_OK : S_FALSE; }
  BOOL DllMain(DWORD reason, void* reserved) noexcept;

 private:
  CriticalSection cs_;  // set up with the module's statics, before process attach
  bool ready_ = false;
  volatile LONG lockCount_ = 0;
};

extern CMainModule g_MainModule;

// One entry of an interface map: the identifier and how to reach that view from the object.
struct InterfaceMapEntry {
  const IID* Iid;                          // null ends the map
  void* (*View)(void* object) noexcept;    // object: the most derived class's this
};

// Walks a map in order; the first entry whose identifier matches gives the view. The IUnknown
// identity is the first entry's view.
HRESULT InternalQueryInterface(void* object, const InterfaceMapEntry* map, REFIID iid, void** out) noexcept;

// Base of every object class: the count. Of the two critical sections such an object model
// prepares and never enters, only the module's stays (CMainModule: its setup is what may refuse
// the load); the per-object one is not made, since no object ever locks itself.
class CComObjectRootMT {
 public:
  CComObjectRootMT() = default;
  CComObjectRootMT(const CComObjectRootMT&) = delete;
  CComObjectRootMT& operator=(const CComObjectRootMT&) = delete;

  // First construction step. Nothing to prepare: no per-object lock is kept.
  HRESULT _AtlInitialConstruct() noexcept { return S_OK; }
  // Second step, for the class to override.
  HRESULT FinalConstruct() noexcept { return S_OK; }
  void FinalRelease() noexcept {}

  ULONG InternalAddRef() noexcept { return static_cast<ULONG>(::InterlockedIncrement(&m_dwRef)); }
  ULONG InternalRelease() noexcept { return static_cast<ULONG>(::InterlockedDecrement(&m_dwRef)); }
  LONG RefCount() const noexcept { return m_dwRef; }

 protected:
  ~CComObjectRootMT() = default;

  volatile LONG m_dwRef = 0;
};

// The outermost class of an object: IUnknown for all its views, one count, and the module lock
// count raised for its lifetime. Base supplies the interface map as a static GetInterfaceMap().
template <class Base>
class CComObject final : public Base {
 public:
  CComObject() noexcept { g_MainModule.Lock(); }
  ~CComObject() override {
    this->FinalRelease();
    g_MainModule.Unlock();
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return InternalQueryInterface(static_cast<Base*>(this), Base::GetInterfaceMap(), iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return this->InternalAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG count = this->InternalRelease();
    if (count != 0) return count;
    // Keep the module locked until the object is fully gone.
    g_MainModule.Lock();
    delete this;
    g_MainModule.Unlock();
    return 0;
  }
};

// Creates one object of class T (a CComObject<...>) and hands out the requested view.
template <class T>
class CComCreator {
 public:
  static HRESULT WINAPI CreateInstance(void* outer, REFIID iid, void** out) noexcept {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    T* object = new (std::nothrow) T();
    if (object == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = object->_AtlInitialConstruct();
    if (SUCCEEDED(hr)) hr = object->FinalConstruct();
    if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
    if (hr != S_OK) {
      if (*out != nullptr) {
        // A view was handed out with a failure code: take the reference back.
        static_cast<IUnknown*>(*out)->Release();
        *out = nullptr;
      } else {
        delete object;
      }
    }
    return hr;
  }
};

typedef HRESULT(WINAPI* CreatorFn)(void* outer, REFIID iid, void** out);
