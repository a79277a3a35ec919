// A minimal host of VexProcessEnv.dll in C++: load the module by path, start it, ask for the
// chain and the detail of this very process, give the results back, stop and unload.
//
//   sample_host_cpp [MODULE_PATH]     (default: VexProcessEnv.dll in the current folder)
//
// Exit code 0 when both answers came and describe this process.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <memory>

#include "VexProcessEnv.h"

namespace {

// Gives a chain result back to the module's heap when it goes out of scope.
struct ModuleBlock {
  IProcessEnv* env;
  void* block;
  ~ModuleBlock() { env->FreeResult(block); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  wchar_t path[MAX_PATH];
  if (!GetFullPathNameW(argc > 1 ? argv[1] : L"VexProcessEnv.dll", MAX_PATH, path, nullptr)) return 3;
  // By full path: the module finds its sibling modules in its own folder.
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    std::fwprintf(stderr, L"cannot load %ls (error %lu)\n", path, GetLastError());
    return 3;
  }
  auto getInterface = reinterpret_cast<PFN_DllGetInterface>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetInterface")));
  auto canUnload = reinterpret_cast<PFN_DllCanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  IPlugin* plugin = nullptr;
  IProcessEnv* env = nullptr;
  if (!getInterface || !canUnload || FAILED(getInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin))) ||
      FAILED(getInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)))) {
    std::fwprintf(stderr, L"%ls hands out no interfaces\n", path);
    if (plugin) plugin->Release();
    FreeLibrary(module);
    return 3;
  }

  // Synchronous: it enumerates the processes before it returns. E_FAIL means the monitor is
  // missing; the module still answers from that enumeration.
  const HRESULT hr = plugin->Init(0);
  if (FAILED(hr))
    std::wprintf(L"Init returned 0x%08lX: answers come from the start-up enumeration only\n", static_cast<unsigned long>(hr));

  const uint32_t self = GetCurrentProcessId();
  int status = 0;
  {
    wchar_t* json = nullptr;
    const int32_t r = env->GetProcessChainJson(self, &json);
    ModuleBlock hold{env, json};  // the module's heap, never delete or free()
    if (r == 0) {
      std::wprintf(L"chain of process %lu:\n%ls", static_cast<unsigned long>(self), json);
    } else {
      std::fwprintf(stderr, L"no chain for process %lu\n", static_cast<unsigned long>(self));
      status = 1;
    }
  }
  {
    ProcessEntryList* list = nullptr;
    const int32_t r = env->GetProcessChainList(self, &list);
    ModuleBlock hold{env, list};
    if (r == 0)
      for (uint32_t i = 0; i < list->Count; ++i)
        std::wprintf(L"%u  %lu  %ls\n", i, static_cast<unsigned long>(list->Entries[i].ProcessId), list->Entries[i].ProcessPath);
  }

  // The caller's memory; value-initialised so every text field is zero-padded.
  auto detail = std::make_unique<ProcessDetail>();
  if (env->GetProcessDetail(self, detail.get()) == 0 && detail->ProcessId == self) {
    std::wprintf(L"path:     %ls\ncreated:  %ls\nmd5:      %ls\n", detail->ProcessPath, detail->ProcessCreationTime,
                 detail->ProcessHash);
  } else {
    std::fwprintf(stderr, L"no detail for process %lu\n", static_cast<unsigned long>(self));
    status = 1;
  }

  // Uninit before the last Release; unload only when the module says it can go.
  if (SUCCEEDED(hr)) plugin->Uninit();
  env->Release();
  plugin->Release();
  if (canUnload() == S_OK) FreeLibrary(module);
  return status;
}
