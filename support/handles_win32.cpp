#include "support/handles.h"

ProcessHandle OpenProcessForQuery(DWORD processId) noexcept {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (!h) h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  return ProcessHandle(h);
}

void ExitThreadReleasing(ModuleReference module) noexcept {
  if (HMODULE m = module.release()) ::FreeLibraryAndExitThread(m, 0);
  ::ExitThread(0);
}
