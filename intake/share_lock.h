// The reader/writer lock that guards the process tree. It uses the system's slim
// reader/writer lock, found by name in ntdll at run time, and falls back to a lock of its own
// (two events, two counters and a flag) where the system lacks it. Neither mode is recursive.
#pragma once

#include <windows.h>

class CZuShareLockEx {
 public:
  CZuShareLockEx();
  virtual ~CZuShareLockEx();
  CZuShareLockEx(const CZuShareLockEx&) = delete;
  CZuShareLockEx& operator=(const CZuShareLockEx&) = delete;

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  // Read-only views for diagnostics and tests.
  LONG State() const { return state_; }
  LONG AdmittedReaders() const { return admittedReaders_; }
  LONG WriterWaiting() const { return writerWaiting_; }
  bool HasEvents() const { return writerWake_ != nullptr && readerWake_ != nullptr; }
  // How many times a reader or writer has gone to wait on an event.
  LONG EventWaits() const { return eventWaits_; }

 private:
  bool _TryReadLock(int budget);
  bool _TryReadUnlock();  // true when the last reader has left
  bool _TryWriteLock(int budget);
  bool _TryWriteUnlock();
  DWORD WaitOn(HANDLE event);
  friend class ShareLockTestPeer;

  HANDLE writerWake_;  // auto-reset: wakes one waiting writer
  HANDLE readerWake_;  // manual-reset: lets waiting readers retry
  volatile LONG state_;            // n > 0 readers, 0 free, -1 one writer
  volatile LONG admittedReaders_;  // shared entries since the last exclusive one
  volatile LONG writerWaiting_;    // 1 while a writer holds new readers back
  volatile LONG eventWaits_;
};

class CZuShareLock {
 public:
  enum class Mode { SlimIfPresent, Fallback };

  explicit CZuShareLock(Mode mode = Mode::SlimIfPresent);
  virtual ~CZuShareLock();
  CZuShareLock(const CZuShareLock&) = delete;
  CZuShareLock& operator=(const CZuShareLock&) = delete;

  void ReadLock();
  void ReadUnlock();
  void WriteLock();
  void WriteUnlock();

  bool UsesSlimLock() const { return useSlim_ != 0; }
  const CZuShareLockEx& Fallback() const { return fallback_; }

 private:
  using SrwFn = void(WINAPI*)(void**);
  SrwFn initialize_ = nullptr;
  SrwFn acquireExclusive_ = nullptr;
  SrwFn acquireShared_ = nullptr;
  SrwFn releaseExclusive_ = nullptr;
  SrwFn releaseShared_ = nullptr;
  void* slimLock_ = nullptr;
  LONG useSlim_ = 0;
  CZuShareLockEx fallback_;
};

// Scoped holders for the two modes.
class SharedLockGuard {
 public:
  explicit SharedLockGuard(CZuShareLock& lock) : lock_(lock) { lock_.ReadLock(); }
  ~SharedLockGuard() { lock_.ReadUnlock(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  CZuShareLock& lock_;
};

class ExclusiveLockGuard {
 public:
  explicit ExclusiveLockGuard(CZuShareLock& lock) : lock_(lock) { lock_.WriteLock(); }
  ~ExclusiveLockGuard() { lock_.WriteUnlock(); }
  ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
  ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;

 private:
  CZuShareLock& lock_;
};
