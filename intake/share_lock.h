// The reader/writer lock that guards the process tree. On Windows it uses the system's slim
// reader/writer lock, found by name in ntdll at run time, with readers counted per thread slot
// beside it so that they do not all write one word; where the system lacks that lock it falls
// back to a lock of its own (two events, two counters and a flag). Both modes let a waiting
// writer go first, and neither is recursive.
// The native build (sanitizers, no Windows) puts the C++ library's shared mutex in its place,
// which the thread sanitizer understands.
#pragma once

#include <stdint.h>

#include "support/thread_safety.h"

#ifndef _WIN32
#include <shared_mutex>
#endif

#ifdef _WIN32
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
  bool TryWriteLock();

  // Read-only views for diagnostics and tests.
  long State() const { return state_; }
  long AdmittedReaders() const { return admittedReaders_; }
  long WriterWaiting() const { return writerWaiting_; }
  bool HasEvents() const { return writerWake_ != nullptr && readerWake_ != nullptr; }
  // How many times a reader or writer has gone to wait on an event.
  long EventWaits() const { return eventWaits_; }

 private:
  bool _TryReadLock(int budget);
  bool _TryReadUnlock();  // true when the last reader has left
  bool _TryWriteLock(int budget);
  bool _TryWriteUnlock();
  uint32_t WaitOn(void* event);
  friend class ShareLockTestPeer;

  void* writerWake_;  // auto-reset event: wakes one waiting writer
  void* readerWake_;  // manual-reset event: lets waiting readers retry
  volatile long state_;            // n > 0 readers, 0 free, -1 one writer
  volatile long admittedReaders_;  // shared entries since the last exclusive one
  volatile long writerWaiting_;    // 1 while a writer holds new readers back
  volatile long eventWaits_;
};
#endif

class VEX_CAPABILITY("tree lock") CZuShareLock {
 public:
  enum class Mode { SlimIfPresent, Fallback };

  explicit CZuShareLock(Mode mode = Mode::SlimIfPresent);
  virtual ~CZuShareLock();
  CZuShareLock(const CZuShareLock&) = delete;
  CZuShareLock& operator=(const CZuShareLock&) = delete;

  void ReadLock() VEX_ACQUIRE_SHARED();
  void ReadUnlock() VEX_RELEASE_SHARED();
  void WriteLock() VEX_ACQUIRE();
  void WriteUnlock() VEX_RELEASE();
  // Takes the lock exclusively only if no one holds it, without waiting; false otherwise (and
  // where the system's lock has no such call).
  bool TryWriteLock() VEX_TRY_ACQUIRE(true);

#ifdef _WIN32
  bool UsesSlimLock() const { return useSlim_ != 0; }
  const CZuShareLockEx& Fallback() const { return fallback_; }
  // Slim mode: how many times a reader has stood back for a writer, and whether one is in.
  long ReadersHeldBack() const { return heldBack_; }
  long WriterIn() const { return writerIn_; }

 private:
  using SrwFn = void(__stdcall*)(void**);
  using SrwTryFn = unsigned char(__stdcall*)(void**);
  SrwFn initialize_ = nullptr;
  SrwTryFn tryAcquireExclusive_ = nullptr;
  SrwFn acquireExclusive_ = nullptr;
  SrwFn acquireShared_ = nullptr;
  SrwFn releaseExclusive_ = nullptr;
  SrwFn releaseShared_ = nullptr;
  void* slimLock_ = nullptr;
  long useSlim_ = 0;
  CZuShareLockEx fallback_;

  // Slim mode: readers enter by counting themselves in a slot of their own thread's, so that
  // readers on different threads touch different memory; the slim lock itself serves writers
  // and the readers that stand back for one. A writer takes the slim lock, raises writerIn_
  // and waits for every slot to empty; a reader that sees writerIn_ leaves its slot and waits
  // on the slim lock until the writer is done. Writers thus go first.
  struct ReaderSlot {
    volatile long count;
    char pad[60];  // a cache line each
  };
  static constexpr unsigned kReaderSlots = 64;
  ReaderSlot* SlotOfThisThread();
  ReaderSlot readers_[kReaderSlots] = {};
  volatile long writerIn_ = 0;
  volatile long heldBack_ = 0;
#else
 private:
  std::shared_mutex mutex_;
#endif
};

// Scoped holders for the two modes.
class VEX_SCOPED_CAPABILITY SharedLockGuard {
 public:
  explicit SharedLockGuard(CZuShareLock& lock) VEX_ACQUIRE_SHARED(lock) : lock_(lock) { lock_.ReadLock(); }
  ~SharedLockGuard() VEX_RELEASE() { lock_.ReadUnlock(); }
  SharedLockGuard(const SharedLockGuard&) = delete;
  SharedLockGuard& operator=(const SharedLockGuard&) = delete;

 private:
  CZuShareLock& lock_;
};

class VEX_SCOPED_CAPABILITY ExclusiveLockGuard {
 public:
  explicit ExclusiveLockGuard(CZuShareLock& lock) VEX_ACQUIRE(lock) : lock_(lock) { lock_.WriteLock(); }
  ~ExclusiveLockGuard() VEX_RELEASE() { lock_.WriteUnlock(); }
  ExclusiveLockGuard(const ExclusiveLockGuard&) = delete;
  ExclusiveLockGuard& operator=(const ExclusiveLockGuard&) = delete;

 private:
  CZuShareLock& lock_;
};
