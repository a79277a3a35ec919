// The processes of the `make demo` scene; not part of the deployment.
//   vexdemo tree DEPTH SECONDS   a chain of DEPTH processes, each the parent of the next; each
//                                writes "node LEVEL PID PARENT" to its standard output and
//                                ends by itself after SECONDS
//   vexdemo end PID              ends that process and waits until it is gone
//   vexdemo reuse PID SECONDS    starts a process that gets the id PID again (see below) and
//                                prints its id; it ends by itself after SECONDS
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "support/handles.h"

namespace {

std::wstring SelfPath() {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(sizeof buf / sizeof buf[0]));
  return std::wstring(buf, n);
}

template <typename... Args>
void Say(const char* fmt, Args... args) {
  char line[128];
  int n = std::snprintf(line, sizeof line, fmt, args...);
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, static_cast<DWORD>(n), &written, nullptr);
}

DWORD ParentOf(DWORD pid) {
  SnapshotHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return 0;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe))
    if (pe.th32ProcessID == pid) return pe.th32ParentProcessID;
  return 0;
}

bool Spawn(const std::wstring& args, bool inheritOutput, PROCESS_INFORMATION& pi) {
  std::wstring cmd = L"\"" + SelfPath() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (inheritOutput) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  return CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, inheritOutput, 0, nullptr, nullptr, &si, &pi) != 0;
}

int Tree(unsigned depth, unsigned seconds) {
  Say("node %u %lu %lu\n", depth, GetCurrentProcessId(), ParentOf(GetCurrentProcessId()));
  if (depth > 1) {
    PROCESS_INFORMATION pi{};
    if (!Spawn(L"tree " + std::to_wstring(depth - 1) + L" " + std::to_wstring(seconds), true, pi)) return 1;
    ProcessHandle process(pi.hProcess);
    ThreadHandle thread(pi.hThread);
  }
  Sleep(seconds * 1000);
  return 0;
}

int End(DWORD pid) {
  ProcessHandle p(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
  if (!p) return 1;
  if (!TerminateProcess(p.get(), 1)) return 1;
  return WaitForSingleObject(p.get(), 10000) == WAIT_OBJECT_0 ? 0 : 1;
}

DWORD WINAPI Nothing(LPVOID) { return 0; }

// Starts and ends one thread; returns the id it had.
DWORD CycleThread() {
  DWORD tid = 0;
  ThreadHandle t(CreateThread(nullptr, 0, Nothing, nullptr, 0, &tid));
  if (t) WaitForSingleObject(t.get(), INFINITE);
  return tid;
}

// Wine keeps process and thread ids in one table and hands out freed ids again, oldest freed
// first, once enough are free. Starting and ending threads walks through the free ids: when
// a thread gets the wanted id we note the id handed out just before it; one round later, right
// after that id comes round again, the next id handed out is the wanted one, and a process
// started at that moment gets it.
int Reuse(DWORD target, unsigned seconds) {
  const ULONGLONG deadline = GetTickCount64() + 20000;
  const std::wstring hold = L"tree 0 " + std::to_wstring(seconds);
  while (GetTickCount64() < deadline) {
    DWORD before = 0, tid = 0;
    while ((tid = CycleThread()) != target) {
      before = tid;
      if (GetTickCount64() >= deadline) return 1;
    }
    if (before == 0) continue;
    while (CycleThread() != before)
      if (GetTickCount64() >= deadline) return 1;
    PROCESS_INFORMATION pi{};
    if (!Spawn(hold, false, pi)) return 1;
    ProcessHandle process(pi.hProcess);
    ThreadHandle thread(pi.hThread);
    if (pi.dwProcessId == target) {
      Say("%lu\n", pi.dwProcessId);
      return 0;
    }
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10000);
  }
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  auto arg = [&](int i) { return i < argc ? static_cast<unsigned>(std::wcstoul(argv[i], nullptr, 10)) : 0u; };
  std::wstring what = argc > 1 ? argv[1] : L"";
  if (what == L"tree" && argc == 4) {
    // "tree 0 SECONDS" is the quiet holder that `reuse` starts.
    if (arg(2) == 0) {
      Sleep(arg(3) * 1000);
      return 0;
    }
    return Tree(arg(2), arg(3));
  }
  if (what == L"end" && argc == 3) return End(arg(2));
  if (what == L"reuse" && argc == 4) return Reuse(arg(2), arg(3));
  std::fprintf(stderr, "usage: vexdemo tree DEPTH SECONDS | end PID | reuse PID SECONDS\n");
  return 2;
}
