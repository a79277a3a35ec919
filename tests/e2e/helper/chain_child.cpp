// A link of a chain of real processes for the end-to-end tests:
//   chain_child.exe DEPTH TAG
// starts the next link (DEPTH - 1) below itself until DEPTH is 1, writes its own id into slot
// DEPTH of the shared block "TAG-pids", and the deepest link sets "TAG-ready". Every link
// lives until "TAG-quit" is set, or two minutes at most, so nothing outlives a broken run.
#include <windows.h>

#include <cwchar>
#include <string>

#include "support/handles.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const int depth = _wtoi(argv[1]);
  const std::wstring tag = argv[2];
  if (depth < 1 || depth > 15) return 2;

  HANDLE quit = OpenEventW(SYNCHRONIZE, FALSE, (tag + L"-quit").c_str());
  HANDLE mapping = OpenFileMappingW(FILE_MAP_WRITE, FALSE, (tag + L"-pids").c_str());
  if (!quit || !mapping) return 3;
  auto* pids = static_cast<volatile DWORD*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 16 * sizeof(DWORD)));
  if (!pids) return 3;
  pids[depth] = GetCurrentProcessId();

  if (depth > 1) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(depth - 1) + L" " + tag;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(self, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 4;
    const StartedProcess next(pi);
  } else {
    const EventHandle ready(OpenEventW(EVENT_MODIFY_STATE, FALSE, (tag + L"-ready").c_str()));
    if (!ready) return 3;
    SetEvent(ready.get());
  }
  WaitForSingleObject(quit, 120000);
  return 0;
}
