#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "procenv/host_system.h"
#include "support/handles.h"

namespace procenv {

namespace {

std::atomic<bool> g_stop{false};

BOOL WINAPI OnCtrl(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) {
    g_stop = true;
    return TRUE;
  }
  return FALSE;
}

void Write(DWORD which, const std::wstring& text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    DWORD written = 0;
    WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return;
  std::string bytes(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

void StdConsole::Out(const std::wstring& text) { Write(STD_OUTPUT_HANDLE, text); }
void StdConsole::Err(const std::wstring& text) { Write(STD_ERROR_HANDLE, text); }

bool WinHostSystem::ListProcesses(std::vector<SystemProcess>& out) {
  SnapshotHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return false;
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  if (!Process32FirstW(snap.get(), &pe)) return false;
  do {
    out.push_back({pe.th32ProcessID, pe.szExeFile});
  } while (Process32NextW(snap.get(), &pe));
  return true;
}

namespace {

// An open handle: the system gives the id to no other process until it closes.
class HandleHold final : public ProcessHold {
 public:
  explicit HandleHold(ProcessHandle process) : process_(std::move(process)) {}

 private:
  ProcessHandle process_;
};

}  // namespace

std::unique_ptr<ProcessHold> WinHostSystem::HoldProcess(uint32_t pid) {
  ProcessHandle process(OpenProcess(SYNCHRONIZE, FALSE, pid));
  if (!process) return nullptr;
  return std::make_unique<HandleHold>(std::move(process));
}

std::optional<uint64_t> WinHostSystem::LocalToUtc(uint64_t localUnits) {
  FILETIME local{static_cast<DWORD>(localUnits), static_cast<DWORD>(localUnits >> 32)};
  FILETIME utc{};
  if (!LocalFileTimeToFileTime(&local, &utc)) return std::nullopt;
  return (uint64_t{utc.dwHighDateTime} << 32) | utc.dwLowDateTime;
}

uint64_t WinHostSystem::MonotonicMs() { return GetTickCount64(); }
void WinHostSystem::SleepMs(uint32_t ms) { Sleep(ms); }
bool WinHostSystem::StopRequested() { return g_stop; }

uint64_t WinHostSystem::NowFileTime() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
}

std::wstring WinHostSystem::LocalTimeText(uint64_t fileTime) {
  FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)}, local{};
  SYSTEMTIME t{};
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &t)) return L"";
  wchar_t buf[32];
  std::swprintf(buf, 32, L"%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
  return buf;
}

CtrlCGuard::CtrlCGuard() {
  g_stop = false;
  SetConsoleCtrlHandler(OnCtrl, TRUE);
}
CtrlCGuard::~CtrlCGuard() { SetConsoleCtrlHandler(OnCtrl, FALSE); }

bool StdinIsConsole() {
  DWORD mode = 0;
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

bool ReadStdinLine(std::wstring& line) {
  line.clear();
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    for (;;) {
      wchar_t ch;
      DWORD got = 0;
      if (!ReadConsoleW(h, &ch, 1, &got, nullptr) || got == 0) return !line.empty();
      if (ch == L'\n') return true;
      if (ch != L'\r') line += ch;
    }
  }
  // A pipe or file: UTF-8 bytes up to the next line feed, read one at a time so nothing
  // after the line is taken from the stream.
  std::string bytes;
  for (;;) {
    char c;
    DWORD got = 0;
    if (!ReadFile(h, &c, 1, &got, nullptr) || got == 0) {
      if (bytes.empty()) return false;
      break;
    }
    if (c == '\n') break;
    if (c != '\r') bytes += c;
  }
  if (bytes.empty()) return true;
  int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
  if (n > 0) {
    line.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), line.data(), n);
  }
  return true;
}

}  // namespace procenv
