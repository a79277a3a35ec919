/* A minimal host of VexProcessEnv.dll in C: load the module by path, start it, ask for the
 * chain and the detail of this very process, give the results back, stop and unload.
 *
 *   sample_host_c [MODULE_PATH]     (default: VexProcessEnv.dll in the current folder)
 *
 * Exit code 0 when both answers came and describe this process. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include "VexProcessEnv.h"

int wmain(int argc, wchar_t** argv) {
  const wchar_t* given = argc > 1 ? argv[1] : L"VexProcessEnv.dll";
  wchar_t path[MAX_PATH];
  HMODULE module;
  PFN_DllGetInterface getInterface;
  PFN_DllCanUnloadNow canUnload;
  IPlugin* plugin = NULL;
  IProcessEnv* env = NULL;
  wchar_t* json = NULL;
  ProcessDetail* detail;
  HRESULT hr;
  const uint32_t self = GetCurrentProcessId();
  int status = 0;

  /* By full path: the module finds its sibling modules in its own folder. */
  if (!GetFullPathNameW(given, MAX_PATH, path, NULL)) return 3;
  module = LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (!module) {
    fwprintf(stderr, L"cannot load %ls (error %lu)\n", path, GetLastError());
    return 3;
  }
  getInterface = (PFN_DllGetInterface)(void*)GetProcAddress(module, "DllGetInterface");
  canUnload = (PFN_DllCanUnloadNow)(void*)GetProcAddress(module, "DllCanUnloadNow");
  if (!getInterface || !canUnload || FAILED(getInterface(&IID_IPlugin, (void**)&plugin)) ||
      FAILED(getInterface(&IID_IProcessEnv, (void**)&env))) {
    fwprintf(stderr, L"%ls hands out no interfaces\n", path);
    if (plugin) plugin->lpVtbl->Release(plugin);
    FreeLibrary(module);
    return 3;
  }

  /* Synchronous: it enumerates the processes before it returns. E_FAIL means the monitor is
   * missing; the module still answers from that enumeration. */
  hr = plugin->lpVtbl->Init(plugin, 0);
  if (FAILED(hr)) wprintf(L"Init returned 0x%08lX: answers come from the start-up enumeration only\n", (unsigned long)hr);

  if (env->lpVtbl->GetProcessChainJson(env, self, &json) == 0) {
    wprintf(L"chain of process %lu:\n%ls", (unsigned long)self, json);
    env->lpVtbl->FreeResult(env, json); /* the module's heap, never free() */
  } else {
    fwprintf(stderr, L"no chain for process %lu\n", (unsigned long)self);
    status = 1;
  }

  /* The caller's memory; zeroed so every text field is zero-padded. */
  detail = (ProcessDetail*)calloc(1, sizeof *detail);
  if (detail && env->lpVtbl->GetProcessDetail(env, self, detail) == 0 && detail->ProcessId == self) {
    wprintf(L"path:     %ls\ncreated:  %ls\nmd5:      %ls\n", detail->ProcessPath, detail->ProcessCreationTime,
            detail->ProcessHash);
  } else {
    fwprintf(stderr, L"no detail for process %lu\n", (unsigned long)self);
    status = 1;
  }
  free(detail);

  /* Uninit before the last Release; unload only when the module says it can go. */
  if (SUCCEEDED(hr)) plugin->lpVtbl->Uninit(plugin);
  env->lpVtbl->Release(env);
  plugin->lpVtbl->Release(plugin);
  if (canUnload() == S_OK) FreeLibrary(module);
  return status;
}
