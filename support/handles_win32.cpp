/*
 * Yields an empty handle only when both the full and the limited open fail.
 */
#include "support/handles.h"

ProcessHandle OpenProcessForQuery(DWORD processId) noexcept {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, processId);
  if (!h) h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
  return ProcessHandle(h);
}
