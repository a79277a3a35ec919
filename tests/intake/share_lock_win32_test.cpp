#include <windows.h>

#include "intake/share_lock.h"
#include "support/handles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Reaches the fallback's private state, which the scenarios below need to set up or break.
class ShareLockTestPeer {
 public:
  static void SetState(CZuShareLockEx& lock, LONG state) { lock.state_ = state; }
  static void DropEvents(CZuShareLockEx& lock) {
    const EventHandle writer(static_cast<HANDLE>(lock.writerWake_)), reader(static_cast<HANDLE>(lock.readerWake_));
    lock.writerWake_ = nullptr;
    lock.readerWake_ = nullptr;
  }
  static HANDLE ReaderWake(CZuShareLockEx& lock) { return lock.readerWake_; }
  static HANDLE WriterWake(CZuShareLockEx& lock) { return lock.writerWake_; }
};

namespace {

// Collects what the lock sends to the debugger: OutputDebugString raises a continuable
// notification that a vectored handler sees before anyone else.
class DebugOutputCapture {
 public:
  DebugOutputCapture() {
    Current() = this;
    handle_ = ::AddVectoredExceptionHandler(1, &DebugOutputCapture::Handler);
  }
  ~DebugOutputCapture() {
    ::RemoveVectoredExceptionHandler(handle_);
    Current() = nullptr;
  }
  std::vector<std::wstring> Messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }

 private:
  static DebugOutputCapture*& Current() {
    static DebugOutputCapture* current = nullptr;
    return current;
  }
  static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    DebugOutputCapture* self = Current();
    if (!self || r->NumberParameters < 2) return EXCEPTION_CONTINUE_SEARCH;
    std::wstring text;
    if (r->ExceptionCode == 0x4001000A) {  // wide debug print
      text = reinterpret_cast<const wchar_t*>(r->ExceptionInformation[1]);
    } else if (r->ExceptionCode == DBG_PRINTEXCEPTION_C) {
      for (const char* p = reinterpret_cast<const char*>(r->ExceptionInformation[1]); *p; ++p)
        text += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    } else {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    std::lock_guard<std::mutex> hold(self->mutex_);
    // Some systems send the same text both wide and narrow.
    if (self->messages_.empty() || self->messages_.back() != text || r->ExceptionCode == 0x4001000A)
      self->messages_.push_back(text);
    return EXCEPTION_CONTINUE_SEARCH;
  }

  PVOID handle_ = nullptr;
  std::mutex mutex_;
  std::vector<std::wstring> messages_;
};

size_t CountOf(const std::vector<std::wstring>& messages, const std::wstring& text) {
  size_t n = 0;
  for (const auto& m : messages) n += (m == text);
  return n;
}

// Spins (yielding) until a condition about the lock's state holds; the lock itself gives no
// event for "a waiter has gone to sleep", so tests watch its counters.
template <typename F>
bool WaitUntil(F&& condition) {
  for (int i = 0; i < 2000000; ++i) {
    if (condition()) return true;
    ::SwitchToThread();
  }
  return condition();
}

TEST(ShareLock, SystemSlimLockIsUsedAndFallbackNeverWaitedOn) {
  CZuShareLock lock;
  ASSERT_TRUE(lock.UsesSlimLock());
  EXPECT_TRUE(lock.Fallback().HasEvents());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&lock] {
      for (int i = 0; i < 2000; ++i) {
        lock.ReadLock();
        lock.ReadUnlock();
        lock.WriteLock();
        lock.WriteUnlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lock.Fallback().EventWaits(), 0);
  EXPECT_EQ(lock.Fallback().State(), 0);
}

// A writer that finds a reader inside holds new readers back: it goes in as soon as the reader
// inside has left, before a reader that came after it.
TEST(ShareLock, SlimModeWriterGoesBeforeReadersThatCameAfterIt) {
  CZuShareLock lock;
  ASSERT_TRUE(lock.UsesSlimLock());
  lock.ReadLock();
  std::atomic<int> order{0};
  int writerAt = 0, readerAt = 0;
  std::thread writer([&] {
    lock.WriteLock();
    writerAt = ++order;
    lock.WriteUnlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return lock.WriterIn() == 1; }));
  std::thread reader([&] {
    lock.ReadLock();
    readerAt = ++order;
    lock.ReadUnlock();
  });
  const bool heldBack = WaitUntil([&] { return lock.ReadersHeldBack() >= 1; });
  EXPECT_TRUE(heldBack);
  EXPECT_EQ(order.load(), 0) << "nobody gets in beside the reader inside";
  lock.ReadUnlock();
  writer.join();
  reader.join();
  EXPECT_EQ(writerAt, 1);
  EXPECT_EQ(readerAt, 2);
  EXPECT_EQ(lock.WriterIn(), 0);
}

TEST(ShareLock, ForcedFallbackIsUsedEvenWhereSlimLockExists) {
  CZuShareLock lock(CZuShareLock::Mode::Fallback);
  EXPECT_FALSE(lock.UsesSlimLock());
  lock.ReadLock();
  EXPECT_EQ(lock.Fallback().State(), 1);
  lock.ReadUnlock();
  lock.WriteLock();
  EXPECT_EQ(lock.Fallback().State(), -1);
  lock.WriteUnlock();
  EXPECT_EQ(lock.Fallback().State(), 0);
}

TEST(ShareLock, TryWriteLockTakesOnlyAFreeLockAndNeverWaits) {
  for (CZuShareLock::Mode mode : {CZuShareLock::Mode::SlimIfPresent, CZuShareLock::Mode::Fallback}) {
    SCOPED_TRACE(mode == CZuShareLock::Mode::Fallback ? "fallback" : "system lock");
    CZuShareLock lock(mode);
    lock.ReadLock();
    EXPECT_FALSE(lock.TryWriteLock()) << "a reader holds it";
    lock.ReadUnlock();
    ASSERT_TRUE(lock.TryWriteLock());
    // Held now: another thread neither gets it nor waits for it.
    bool second = true;
    std::thread([&] { second = lock.TryWriteLock(); }).join();
    EXPECT_FALSE(second);
    lock.WriteUnlock();
    lock.ReadLock();  // readers come in again after the exclusive hold
    lock.ReadUnlock();
    EXPECT_EQ(lock.Fallback().EventWaits(), 0);
  }
}

TEST(ShareLockFallback, WriterWaitsForReadersAndHoldsNewReadersBack) {
  CZuShareLockEx lock;
  lock.ReadLock();
  lock.ReadLock();  // two readers, as if from two threads
  ASSERT_EQ(lock.State(), 2);
  ASSERT_EQ(lock.AdmittedReaders(), 2);

  std::atomic<int> order{0};
  std::atomic<int> writerEnteredAt{-1}, thirdReaderEnteredAt{-1};
  std::thread writer([&] {
    lock.WriteLock();
    writerEnteredAt = order++;
    EXPECT_EQ(lock.State(), -1);
    lock.WriteUnlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return lock.WriterWaiting() == 1; }));

  std::thread reader([&] {
    lock.ReadLock();
    thirdReaderEnteredAt = order++;
    lock.ReadUnlock();
  });
  // The third reader must go to wait rather than enter beside the two: one wait is the
  // writer's, the second the reader's.
  ASSERT_TRUE(WaitUntil([&] { return lock.EventWaits() >= 2; }));
  EXPECT_EQ(lock.State(), 2);
  EXPECT_EQ(thirdReaderEnteredAt.load(), -1);

  lock.ReadUnlock();
  EXPECT_EQ(writerEnteredAt.load(), -1) << "one reader still inside";
  lock.ReadUnlock();
  writer.join();
  reader.join();
  EXPECT_EQ(writerEnteredAt.load(), 0);
  EXPECT_EQ(thirdReaderEnteredAt.load(), 1);
  EXPECT_EQ(lock.State(), 0);
  EXPECT_EQ(lock.WriterWaiting(), 0);
}

TEST(ShareLockFallback, ReadersAloneNeverWait) {
  // Readers that race each other for the counter retry at once; none of them may go to sleep
  // on a wake-up that only a writer would send.
  CZuShareLockEx lock;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&lock] {
      for (int i = 0; i < 20000; ++i) {
        lock.ReadLock();
        lock.ReadUnlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(lock.EventWaits(), 0);
  EXPECT_EQ(lock.State(), 0);
}

TEST(ShareLockFallback, WriterEntryResetsAdmittedReaders) {
  CZuShareLockEx lock;
  lock.ReadLock();
  lock.ReadUnlock();
  lock.ReadLock();
  lock.ReadUnlock();
  EXPECT_EQ(lock.AdmittedReaders(), 2) << "a reader leaving does not lower the count";
  lock.WriteLock();
  EXPECT_EQ(lock.AdmittedReaders(), 0);
  lock.WriteUnlock();
}

TEST(ShareLockFallback, UnmatchedReleasesReportToTheDebuggerAndKeepTheState) {
  struct Case {
    const char* name;
    LONG state;
    bool read;  // ReadUnlock, else WriteUnlock
    const wchar_t* message;
  };
  const Case cases[] = {
      {"read release while free", 0, true, L"ShareLock::::_TryReadUnlock Error"},
      {"write release while free", 0, false, L"ShareLock::::_TryWriteUnlock Error"},
      {"write release while a reader holds", 1, false, L"ShareLock::::_TryWriteUnlock Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CZuShareLockEx lock;
    ShareLockTestPeer::SetState(lock, c.state);
    DebugOutputCapture capture;
    if (c.read) lock.ReadUnlock();
    else lock.WriteUnlock();
    EXPECT_EQ(lock.State(), c.state);
    EXPECT_EQ(CountOf(capture.Messages(), c.message), 1u);
    if (!c.read) {
      // Both wake-ups still go out.
      EXPECT_EQ(::WaitForSingleObject(ShareLockTestPeer::ReaderWake(lock), 0), WAIT_OBJECT_0);
      EXPECT_EQ(::WaitForSingleObject(ShareLockTestPeer::WriterWake(lock), 0), WAIT_OBJECT_0);
    }
  }
}

TEST(ShareLockFallback, MatchedReleasesSayNothing) {
  CZuShareLockEx lock;
  DebugOutputCapture capture;
  lock.ReadLock();
  lock.ReadUnlock();
  lock.WriteLock();
  lock.WriteUnlock();
  EXPECT_TRUE(capture.Messages().empty());
}

TEST(ShareLockFallback, FullReaderCountRefusesFurtherReadersUntilOneLeaves) {
  CZuShareLockEx lock;
  ShareLockTestPeer::SetState(lock, 0x7FFFFFFF);
  std::atomic<bool> entered{false};
  std::thread reader([&] {
    lock.ReadLock();
    entered = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return lock.EventWaits() > 0; }));
  EXPECT_FALSE(entered.load());
  EXPECT_EQ(lock.State(), 0x7FFFFFFF);
  // One reader leaving and a writer's wake-up let it in.
  ShareLockTestPeer::SetState(lock, 5);
  ::SetEvent(ShareLockTestPeer::ReaderWake(lock));
  reader.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(lock.State(), 6);
}

TEST(ShareLockFallback, WithoutItsEventsTheLockStillExcludesAndProgresses) {
  CZuShareLockEx lock;
  ShareLockTestPeer::DropEvents(lock);
  ASSERT_FALSE(lock.HasEvents());
  lock.ReadLock();
  std::atomic<bool> writerIn{false};
  std::thread writer([&] {
    lock.WriteLock();
    writerIn = true;
    lock.WriteUnlock();
  });
  ASSERT_TRUE(WaitUntil([&] { return lock.EventWaits() > 0; }));
  EXPECT_FALSE(writerIn.load());
  lock.ReadUnlock();
  writer.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_EQ(lock.State(), 0);
}

// Several readers and writers hammer one lock; every entry checks that no reader is inside
// while a writer is. The writers also keep two plain fields equal, one step at a time: a
// reader let in beside a writer can see them differ, and writers let in together lose steps.
void Stress(CZuShareLock& lock) {
  std::atomic<int> readersInside{0}, writersInside{0}, violations{0};
  volatile long steps = 0, mirror = 0;
  std::vector<std::thread> threads;
  for (int r = 0; r < 6; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        lock.ReadLock();
        ++readersInside;
        if (writersInside.load() != 0) ++violations;
        if (steps != mirror) ++violations;
        --readersInside;
        lock.ReadUnlock();
      }
    });
  }
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        lock.WriteLock();
        if (++writersInside != 1 || readersInside.load() != 0) ++violations;
        const long next = steps + 1;
        steps = next;
        ::SwitchToThread();  // widens the moment in which the fields differ
        mirror = next;
        --writersInside;
        lock.WriteUnlock();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  EXPECT_EQ(steps, 3 * 1000) << "no writer's step is lost";
  EXPECT_EQ(mirror, steps);
}

TEST(ShareLock, StressSlimLock) {
  CZuShareLock lock;
  ASSERT_TRUE(lock.UsesSlimLock());
  Stress(lock);
}

TEST(ShareLock, StressFallback) {
  CZuShareLock lock(CZuShareLock::Mode::Fallback);
  Stress(lock);
  EXPECT_EQ(lock.Fallback().State(), 0);
  EXPECT_EQ(lock.Fallback().WriterWaiting(), 0);
}

}  // namespace
