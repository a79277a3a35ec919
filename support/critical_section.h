// The critical section behind the module's own locks (lifecycle, event queue, kept digests),
// created with its owner and deleted with it, and the scoped holder that every path leaves
// through. Not std::mutex: the C++ runtime linked into the module never destroys the thread
// layer's mutex behind one, so whatever that layer set up for it would outlive an unload.
// A capability of the thread-safety analysis: what it guards says so (VEX_GUARDED_BY).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

#include "support/thread_safety.h"

class VEX_CAPABILITY("critical section") CriticalSection {
 public:
#ifdef _WIN32
  // The setup can fail only on systems older than the module supports; Ready() says whether it
  // did, for the one owner that refuses the module's load on it (CMainModule).
  CriticalSection() noexcept : ready_(::InitializeCriticalSectionAndSpinCount(&cs_, 0) != FALSE) {}
  ~CriticalSection() {
    if (ready_) ::DeleteCriticalSection(&cs_);
  }
  void Enter() noexcept VEX_ACQUIRE() VEX_NO_THREAD_SAFETY_ANALYSIS { ::EnterCriticalSection(&cs_); }
  void Leave() noexcept VEX_RELEASE() VEX_NO_THREAD_SAFETY_ANALYSIS { ::LeaveCriticalSection(&cs_); }
  bool Ready() const noexcept { return ready_; }
#else
  CriticalSection() noexcept = default;
  void Enter() noexcept VEX_ACQUIRE() VEX_NO_THREAD_SAFETY_ANALYSIS { m_.lock(); }
  void Leave() noexcept VEX_RELEASE() VEX_NO_THREAD_SAFETY_ANALYSIS { m_.unlock(); }
  bool Ready() const noexcept { return true; }
#endif
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef _WIN32
  CRITICAL_SECTION cs_;
  bool ready_;
#else
  std::mutex m_;
#endif
};

class VEX_SCOPED_CAPABILITY CriticalSectionGuard {
 public:
  explicit CriticalSectionGuard(CriticalSection& lock) noexcept VEX_ACQUIRE(lock) : lock_(lock) { lock_.Enter(); }
  ~CriticalSectionGuard() VEX_RELEASE() { lock_.Leave(); }
  CriticalSectionGuard(const CriticalSectionGuard&) = delete;
  CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;

 private:
  CriticalSection& lock_;
};
