// Children the tests start to crash end at once with their exception code, on any machine as it
// comes: no error-report dialog holds them (on Windows it waits until someone answers), no
// debugger attaches, and Wine prints no "starting debugger" line for them. The parent starts
// them with an error mode that has no dialog, which they inherit; each child also says so for
// itself before it crashes and ends by its own top-level filter, which is called before the
// system's dialog or debugger (Wine starts its debugger whatever the error mode says).
#pragma once

#include <windows.h>

#include <string>

inline bool StartCrashingChild(std::wstring command, bool inheritHandles, STARTUPINFOW& si, PROCESS_INFORMATION& pi) {
  const UINT mode = ::GetErrorMode();
  ::SetErrorMode(mode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const BOOL started =
      ::CreateProcessW(nullptr, &command[0], nullptr, nullptr, inheritHandles ? TRUE : FALSE, 0, nullptr, nullptr, &si, &pi);
  const DWORD error = ::GetLastError();
  ::SetErrorMode(mode);
  ::SetLastError(error);
  return started != FALSE;
}

// In the child: a crash that nothing handles ends the process with its exception code.
inline LONG WINAPI EndWithTheExceptionCode(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }
inline void CrashQuietly() {
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  ::SetUnhandledExceptionFilter(&EndWithTheExceptionCode);
}
