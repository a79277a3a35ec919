/*
 * Connects the host's two interfaces to the module-wide code behind them. DllGetInterface's
 * identifier is looked up in the interface table, whose creator builds a new object and queries it
 * for the same identifier. From then on IPlugin calls go to the lifecycle functions and
 * IProcessEnv calls to the query functions, with exceptions from the queries turned into return
 * codes. The objects keep no query state, and the queries do not check the running flag
 * themselves.
 */
#include "module/process_env_object.h"

#include "engine/process_env_library.h"
#include "module/plugin_lifecycle.h"
#include "module/process_env_queries.h"

namespace {

// The void pointer must be a CZuProcessEnv pointer, which is what CComObject passes; casting it
// straight to a base would skip the address adjustment.
void* PluginView(void* object) noexcept { return static_cast<IPlugin*>(static_cast<CZuProcessEnv*>(object)); }
// IProcessEnv is the second base, so this view's address differs from the object's.
void* ProcessEnvView(void* object) noexcept {
  return static_cast<IProcessEnv*>(static_cast<CZuProcessEnv*>(object));
}

// IUnknown is answered with the first entry.
const InterfaceMapEntry kInterfaceMap[] = {
    {&IID_IPlugin, &PluginView},
    {&IID_IProcessEnv, &ProcessEnvView},
    {nullptr, nullptr},
};

// The barrier before the host: whatever a query raises is answered with 1.
template <typename F>
int32_t Answer(F&& query) noexcept {
  try {
    // Instance() is called inside the try, so a failure to obtain the engine is answered with 1
    // too.
    return query(CZuProcessEnvLibrary::Instance());
  } catch (...) {
    return 1;
  }
}

}  // namespace

CZuProcessEnv::~CZuProcessEnv() = default;

const InterfaceMapEntry* CZuProcessEnv::GetInterfaceMap() noexcept { return kInterfaceMap; }

HRESULT STDMETHODCALLTYPE CZuProcessEnv::Init(ULONG_PTR) { return ZuPluginInit(); }

// Init calls are not counted: after two Inits, from one object or from two, a single Uninit stops
// the module for all of them.
HRESULT STDMETHODCALLTYPE CZuProcessEnv::Uninit() { return ZuPluginUninit(); }

int32_t STDMETHODCALLTYPE CZuProcessEnv::GetProcessChainJson(uint32_t processId, wchar_t** json) {
  // Capturing by reference is sound because Answer runs the lambda before it returns.
  return Answer([&](CZuProcessEnvLibrary& e) { return QueryGetProcessChainJson(e, processId, json); });
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::GetProcessChainList(uint32_t processId, ProcessEntryList** list) {
  return Answer([&](CZuProcessEnvLibrary& e) { return QueryGetProcessChainList(e, processId, list); });
}

// Stays outside Answer because freeing needs no engine, and so that its barrier can answer 0
// instead of 1.
int32_t STDMETHODCALLTYPE CZuProcessEnv::FreeResult(void* block) {
  try {
    return QueryFreeResult(block);
  } catch (...) {
    return 0;
  }
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::GetProcessChainJsonByUid(uint64_t processUid, wchar_t** json) {
  return Answer([&](CZuProcessEnvLibrary& e) { return QueryGetProcessChainJsonByUid(e, processUid, json); });
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::GetProcessChainListByUid(uint64_t processUid, ProcessEntryList** list) {
  return Answer([&](CZuProcessEnvLibrary& e) { return QueryGetProcessChainListByUid(e, processUid, list); });
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::FindProcessUid(uint32_t processId, uint32_t parentProcessId,
                                                         uint64_t* processUid) {
  return Answer(
      [&](CZuProcessEnvLibrary& e) { return QueryFindProcessUid(e, processId, parentProcessId, processUid); });
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::CalcProcessUid(uint32_t processId, uint64_t* processUid) {
  try {
    // Takes no engine, so it has its own barrier and never calls Instance().
    return QueryCalcProcessUid(processId, processUid);
  } catch (...) {
    return 1;
  }
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::GetProcessDetail(uint32_t processId, ProcessDetail* detail) {
  return Answer([&](CZuProcessEnvLibrary& e) { return QueryGetProcessDetail(e, processId, detail); });
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::GetProcessDetailByUid(uint64_t processUid, ProcessDetail* detail) {
  return Answer([&](CZuProcessEnvLibrary& e) { return QueryGetProcessDetailByUid(e, processUid, detail); });
}

int32_t STDMETHODCALLTYPE CZuProcessEnv::GetProcessDetailAtTime(uint32_t processId, uint64_t time,
                                                                 ProcessDetail* detail) {
  return Answer(
      [&](CZuProcessEnvLibrary& e) { return QueryGetProcessDetailAtTime(e, processId, time, detail); });
}

// Both rows create the same class and differ only in the view handed out. An identifier added here
// must also be in kInterfaceMap, or the creator's QueryInterface fails and the new object is
// deleted.
const InterfaceTableEntry g_InterfaceTable[kInterfaceTableSize] = {
    {"IProcessEnv", IID_IProcessEnv, &CComCreator<CComObject<CZuProcessEnv>>::CreateInstance},
    {"IPlugin", IID_IPlugin, &CComCreator<CComObject<CZuProcessEnv>>::CreateInstance},
};

HRESULT ZuDllCanUnloadNow() noexcept { return g_MainModule.DllCanUnloadNow(); }

HRESULT ZuDllGetInterface(REFIID iid, void** object) noexcept {
  for (const InterfaceTableEntry& entry : g_InterfaceTable) {
    // The null outer means no aggregation. IID_IUnknown has no row, so it ends in E_NOINTERFACE
    // here, although QueryInterface on an existing object accepts it.
    if (::IsEqualGUID(iid, entry.Iid)) return entry.Creator(nullptr, iid, object);
  }
  return E_NOINTERFACE;
}

HRESULT ZuDllRegisterServer() noexcept { return S_OK; }
