// The critical section behind the module's own locks (lifecycle, event queue), created with
// its owner and deleted with it, and the scoped holder that every path leaves through.
#pragma once

#include <windows.h>

class CriticalSection {
 public:
  CriticalSection() noexcept { ::InitializeCriticalSection(&cs_); }
  ~CriticalSection() { ::DeleteCriticalSection(&cs_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void Enter() noexcept { ::EnterCriticalSection(&cs_); }
  void Leave() noexcept { ::LeaveCriticalSection(&cs_); }

 private:
  CRITICAL_SECTION cs_;
};

class CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& lock) noexcept : lock_(lock) { lock_.Enter(); }
  ~CriticalSectionGuard() { lock_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& lock_;
};
