// IdleChild.exe [--parent PID] [anything]: a process that lives until it is ended, for the tests
// that need one to look at. With --parent it also ends when that process ends, so it never
// outlives the test that started it. It starts nothing and touches no device.
#include <windows.h>

#include <stdlib.h>
#include <wchar.h>

int wmain(int argc, wchar_t** argv) {
  HANDLE parent = nullptr;
  if (argc >= 3 && wcscmp(argv[1], L"--parent") == 0)
    parent = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(wcstoul(argv[2], nullptr, 10)));
  if (parent) {
    ::WaitForSingleObject(parent, INFINITE);
  } else {
    ::Sleep(INFINITE);
  }
  return 0;
}
