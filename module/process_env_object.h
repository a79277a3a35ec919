// The plugin object: one class with two views. IPlugin comes first and is the object's identity;
// IProcessEnv answers from the module's one engine. Objects own nothing but their count, so any
// number of them act on the same module-wide state.
#pragma once

#include "VexProcessEnv.h"
#include "module/object_model.h"

class CZuProcessEnv : public IPlugin, public IProcessEnv, public CComObjectRootMT {
 public:
  CZuProcessEnv() = default;
  // After every slot of both views: the host never calls it.
  virtual ~CZuProcessEnv();

  static const InterfaceMapEntry* GetInterfaceMap() noexcept;

  // IPlugin. Reserved keeps the interface's own body.
  HRESULT STDMETHODCALLTYPE Init(ULONG_PTR context) override;
  HRESULT STDMETHODCALLTYPE Uninit() override;

  // IProcessEnv.
  int32_t STDMETHODCALLTYPE GetProcessChainJson(uint32_t processId, wchar_t** json) override;
  int32_t STDMETHODCALLTYPE GetProcessChainList(uint32_t processId, ProcessEntryList** list) override;
  int32_t STDMETHODCALLTYPE FreeResult(void* block) override;
  int32_t STDMETHODCALLTYPE GetProcessChainJsonByUid(uint64_t processUid, wchar_t** json) override;
  int32_t STDMETHODCALLTYPE GetProcessChainListByUid(uint64_t processUid, ProcessEntryList** list) override;
  int32_t STDMETHODCALLTYPE FindProcessUid(uint32_t processId, uint32_t parentProcessId, uint64_t* processUid) override;
  int32_t STDMETHODCALLTYPE CalcProcessUid(uint32_t processId, uint64_t* processUid) override;
  int32_t STDMETHODCALLTYPE GetProcessDetail(uint32_t processId, ProcessDetail* detail) override;
  int32_t STDMETHODCALLTYPE GetProcessDetailByUid(uint64_t processUid, ProcessDetail* detail) override;
  int32_t STDMETHODCALLTYPE GetProcessDetailAtTime(uint32_t processId, uint64_t time, ProcessDetail* detail) override;
};

// The interface table behind DllGetInterface: searched in order, by identifier only.
struct InterfaceTableEntry {
  const char* Name;  // carried, never consulted
  GUID Iid;
  CreatorFn Creator;
};

inline constexpr size_t kInterfaceTableSize = 2;
extern const InterfaceTableEntry g_InterfaceTable[kInterfaceTableSize];

// The exports' bodies (the DLL entry file forwards its four exports here).
HRESULT ZuDllCanUnloadNow() noexcept;
HRESULT ZuDllGetInterface(REFIID iid, void** object) noexcept;
HRESULT ZuDllRegisterServer() noexcept;
