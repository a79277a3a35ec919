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
