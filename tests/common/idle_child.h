// A long-lived child of the tests' own (IdleChild.exe, staged under test-hosts): it waits until
// the test ends it, or until the test program ends, and does nothing else: no network, no device,
// no process of its own, so ending it leaves nothing behind.
#pragma once

#include <windows.h>

#include <string>

#include "common/stage_paths.h"
#include "support/handles.h"

class IdleChild {
 public:
  IdleChild() = default;
  ~IdleChild() { Kill(); }
  IdleChild(const IdleChild&) = delete;
  IdleChild& operator=(const IdleChild&) = delete;

  static std::wstring Path() { return StagePath(L"test-hosts\\IdleChild.exe"); }

  // Starts it with `words` after its own arguments on its command line.
  bool Start(const std::wstring& words = L"", DWORD flags = CREATE_NO_WINDOW, const wchar_t* directory = nullptr) {
    const std::wstring path = Path();
    commandLine_ = L"\"" + path + L"\" --parent " + std::to_wstring(::GetCurrentProcessId()) + (words.empty() ? L"" : L" ") + words;
    std::wstring command = commandLine_;
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(path.c_str(), &command[0], nullptr, nullptr, FALSE, flags, nullptr, directory, &si, &pi))
      return false;
    process_.reset(pi.hProcess);
    ThreadHandle thread(pi.hThread);
    pid_ = pi.dwProcessId;
    return true;
  }
  // Ended, but the handle keeps the process object (and its times) around.
  void End() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 5000);
  }
  void Kill() {
    End();
    process_.reset();
  }
  bool ok() const { return pid_ != 0; }
  DWORD pid() const { return pid_; }
  HANDLE handle() const { return process_.get(); }
  const std::wstring& commandLine() const { return commandLine_; }

 private:
  ProcessHandle process_;
  DWORD pid_ = 0;
  std::wstring commandLine_;
};
