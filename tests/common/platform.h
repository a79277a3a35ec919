// Which system the tests run on. Wine and Windows differ in a few answers the tests look at
// (creation times of starting processes, the handle count, WMI's columns); a test that depends
// on one of them asks here and takes that system's branch, or skips with the reason.
#pragma once

#include <windows.h>

#include <string>

// Wine's ntdll exports its own version; Windows' ntdll has no such export.
inline bool RunningOnWine() {
  static const bool wine = [] {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

inline const char* PlatformName() { return RunningOnWine() ? "Wine" : "Windows"; }

// A 32-bit program on a 64-bit Windows (WOW64), as against a 32-bit Windows.
inline bool RunningUnderWow64() {
  BOOL wow64 = FALSE;
  return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

// The system folder as this program names it (C:\Windows\System32 on most machines; under WOW64
// the name is redirected to the 32-bit folder), no trailing backslash.
inline std::wstring SystemFolder() {
  wchar_t path[MAX_PATH] = {};
  const UINT n = ::GetSystemDirectoryW(path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

// The folder that holds the 32-bit system images: SysWOW64 under WOW64, the system folder itself
// on a 32-bit Windows.
inline std::wstring SystemFolder32() {
  if (!RunningUnderWow64()) return SystemFolder();
  wchar_t path[MAX_PATH] = {};
  const UINT n = ::GetSystemWow64DirectoryW(path, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

// The 64-bit system folder as a 32-bit program reaches it with redirection on (Sysnative); empty
// on a 32-bit Windows, which has none.
inline std::wstring SystemFolder64() {
  if (!RunningUnderWow64()) return std::wstring();
  wchar_t windows[MAX_PATH] = {};
  const UINT n = ::GetSystemWindowsDirectoryW(windows, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(windows, n) + L"\\Sysnative" : std::wstring();
}
