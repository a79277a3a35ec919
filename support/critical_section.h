// The critical section behind the module's own locks (lifecycle, event queue, kept digests),
// created with its owner and deleted with it, and the scoped holder that every path leaves
// through. Not std::mutex: the C++ runtime linked into the module never destroys the thread
// layer's mutex behind one, so whatever that layer set up for it would outlive an unload.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

class CriticalSection {
 public:
#ifdef _WIN32
  CriticalSection() noexcept { ::InitializeCriticalSection(&cs_); }
  ~CriticalSection() { ::DeleteCriticalSection(&cs_); }
  void Enter() noexcept { ::EnterCriticalSection(&cs_); }
  void Leave() noexcept { ::LeaveCriticalSection(&cs_); }
#else
  CriticalSection() noexcept = default;
  void Enter() noexcept { m_.lock(); }
  void Leave() noexcept { m_.unlock(); }
#endif
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef _WIN32
  CRITICAL_SECTION cs_;
#else
  std::mutex m_;
#endif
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
