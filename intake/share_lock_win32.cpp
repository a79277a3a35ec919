#include <windows.h>

#include "intake/share_lock.h"
#include "support/handles.h"

namespace {
constexpr int kBudget = 1000;
}

CZuShareLockEx::CZuShareLockEx()
    : writerWake_(::CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      readerWake_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      state_(0),
      admittedReaders_(0),
      writerWaiting_(0),
      eventWaits_(0) {}

CZuShareLockEx::~CZuShareLockEx() {
  // The header stays free of the system's types, so the events are adopted here to be closed.
  EventHandle writerWake(static_cast<HANDLE>(writerWake_));
  EventHandle readerWake(static_cast<HANDLE>(readerWake_));
}

uint32_t CZuShareLockEx::WaitOn(void* event) {
  ::InterlockedIncrement(&eventWaits_);
  if (!event) {
    // Without its events the lock still works, by polling: a missing event counts as a
    // failed wait after a short pause, so neither acquire loop spins hot.
    ::Sleep(1);
    return WAIT_FAILED;
  }
  return ::WaitForSingleObject(event, INFINITE);
}

bool CZuShareLockEx::_TryReadLock(int budget) {
  for (;;) {
    if (writerWaiting_ == 0) {
      LONG s = state_;
      if (s >= 0 && s != 0x7FFFFFFF) {
        if (::InterlockedCompareExchange(&state_, s + 1, s) == s) {
          ::InterlockedIncrement(&admittedReaders_);
          return true;
        }
        // Another reader won the race, so the lock is still open to readers: try again at
        // once rather than wait for a wake-up that only a writer would send.
        continue;
      }
    }
    if (budget > 0 && WaitOn(readerWake_) == WAIT_OBJECT_0) --budget;
    if (budget == 0) return false;
  }
}

bool CZuShareLockEx::_TryReadUnlock() {
  LONG now = ::InterlockedDecrement(&state_);
  if (now >= 0) return now == 0;
  ::OutputDebugStringW(L"ShareLock::::_TryReadUnlock Error");
  ::InterlockedIncrement(&state_);
  return false;
}

bool CZuShareLockEx::_TryWriteLock(int budget) {
  bool entered = false;
  for (;;) {
    if (::InterlockedCompareExchange(&state_, -1, 0) == 0) {
      if (readerWake_) ::ResetEvent(readerWake_);
      admittedReaders_ = 0;
      entered = true;
      break;
    }
    if (admittedReaders_ > 0) {
      if (readerWake_) ::ResetEvent(readerWake_);
      ::InterlockedCompareExchange(&writerWaiting_, 1, 0);
    }
    if (budget > 0 && WaitOn(writerWake_) != WAIT_OBJECT_0) --budget;
    if (budget == 0) break;
  }
  ::InterlockedCompareExchange(&writerWaiting_, 0, 1);
  return entered;
}

bool CZuShareLockEx::_TryWriteUnlock() {
  if (::InterlockedCompareExchange(&state_, 0, -1) == -1) return true;
  ::OutputDebugStringW(L"ShareLock::::_TryWriteUnlock Error");
  return false;
}

bool CZuShareLockEx::TryWriteLock() {
  if (::InterlockedCompareExchange(&state_, -1, 0) != 0) return false;
  if (readerWake_) ::ResetEvent(readerWake_);
  admittedReaders_ = 0;
  return true;
}

void CZuShareLockEx::ReadLock() {
  while (!_TryReadLock(kBudget)) ::Sleep(5);
}

void CZuShareLockEx::ReadUnlock() {
  if (_TryReadUnlock() && writerWake_) ::SetEvent(writerWake_);
}

void CZuShareLockEx::WriteLock() {
  while (!_TryWriteLock(kBudget)) {
  }
}

void CZuShareLockEx::WriteUnlock() {
  _TryWriteUnlock();
  if (readerWake_) ::SetEvent(readerWake_);
  if (writerWake_) ::SetEvent(writerWake_);
}

CZuShareLock::CZuShareLock(Mode mode) {
  if (mode == Mode::Fallback) return;
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) ntdll = ::LoadLibraryW(L"ntdll.dll");
  if (!ntdll) return;
  auto find = [ntdll](const char* name) {
    return reinterpret_cast<SrwFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
  };
  initialize_ = find("RtlInitializeSRWLock");
  acquireExclusive_ = find("RtlAcquireSRWLockExclusive");
  acquireShared_ = find("RtlAcquireSRWLockShared");
  releaseExclusive_ = find("RtlReleaseSRWLockExclusive");
  releaseShared_ = find("RtlReleaseSRWLockShared");
  tryAcquireExclusive_ =
      reinterpret_cast<SrwTryFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlTryAcquireSRWLockExclusive")));
  useSlim_ = (initialize_ && acquireExclusive_ && acquireShared_ && releaseExclusive_ && releaseShared_) ? 1 : 0;
  if (useSlim_) initialize_(&slimLock_);
}

CZuShareLock::~CZuShareLock() = default;

CZuShareLock::ReaderSlot* CZuShareLock::SlotOfThisThread() {
  // Thread ids are multiples of 4; the mix spreads neighbours over the slots.
  const uint32_t id = static_cast<uint32_t>(::GetCurrentThreadId()) >> 2;
  return &readers_[(id * 2654435761u) >> 26];
}

void CZuShareLock::ReadLock() {
  if (!useSlim_) {
    fallback_.ReadLock();
    return;
  }
  ReaderSlot* slot = SlotOfThisThread();
  for (;;) {
    // The increment is a full barrier, so either this reader sees the writer's flag or the
    // writer sees this reader's count.
    ::InterlockedIncrement(&slot->count);
    if (writerIn_ == 0) return;
    ::InterlockedDecrement(&slot->count);
    ::InterlockedIncrement(&heldBack_);
    // The writer holds the slim lock exclusively until it is done.
    acquireShared_(&slimLock_);
    releaseShared_(&slimLock_);
  }
}

void CZuShareLock::ReadUnlock() {
  if (useSlim_) ::InterlockedDecrement(&SlotOfThisThread()->count);
  else fallback_.ReadUnlock();
}

void CZuShareLock::WriteLock() {
  if (!useSlim_) {
    fallback_.WriteLock();
    return;
  }
  acquireExclusive_(&slimLock_);
  ::InterlockedExchange(&writerIn_, 1);
  // New readers stand back now; the ones inside finish their one tree operation.
  for (ReaderSlot& slot : readers_) {
    for (unsigned spins = 0; slot.count != 0; ++spins) {
      if (spins < 64) YieldProcessor();
      else ::SwitchToThread();
    }
  }
}

void CZuShareLock::WriteUnlock() {
  if (!useSlim_) {
    fallback_.WriteUnlock();
    return;
  }
  ::InterlockedExchange(&writerIn_, 0);
  releaseExclusive_(&slimLock_);
}

bool CZuShareLock::TryWriteLock() {
  if (!useSlim_) return fallback_.TryWriteLock();
  if (!tryAcquireExclusive_ || !tryAcquireExclusive_(&slimLock_)) return false;
  ::InterlockedExchange(&writerIn_, 1);
  // A reader inside (or one just backing off) means it is not free: give it back at once.
  for (const ReaderSlot& slot : readers_) {
    if (slot.count != 0) {
      ::InterlockedExchange(&writerIn_, 0);
      releaseExclusive_(&slimLock_);
      return false;
    }
  }
  return true;
}
