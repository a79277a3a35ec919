// The monitor stand-in's injected source, seen through callbacks of the test's own: every
// record arrives once, on the stand-in's few threads, and callers are served side by side.
#include <windows.h>

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "intake_fixture.h"
#include "siblings/sibling_interfaces.h"

namespace {

struct Arrival {
  uint32_t registeredFor;
  uint32_t code;
  uint32_t pid;
  uint64_t uid;
  uint16_t pathTail;  // the last unit of the image path, zero when padded
  DWORD thread;
  int onThread;  // how many callbacks this thread had run, this one included
};

std::mutex g_m;
std::condition_variable g_cv;
std::vector<Arrival> g_arrivals;
int g_inside = 0;        // callbacks running now
bool g_holdFirst = false;  // the first callback waits until a second one runs beside it
bool g_sawSideBySide = false;

// Thread ids are reused once a thread ends; a count of the thread's own tells a fresh thread.
thread_local int t_callbacks = 0;

// The test's own records carry ids from here up; anything else is a late record of the live
// source (switched off, but a snapshot may still be on its way) and is not counted.
constexpr uint32_t kOwnIds = 0x100000;

void Note(uint32_t registeredFor, const ActionRecord* r) {
  if (!r || r->ProcessId < kOwnIds) return;
  const int onThread = ++t_callbacks;
  std::unique_lock<std::mutex> lk(g_m);
  g_arrivals.push_back(Arrival{registeredFor, r->ActionCode, r->ProcessId, r->ProcessUid,
                               r->ImagePath[kActionImagePathUnits - 1], ::GetCurrentThreadId(), onThread});
  ++g_inside;
  if (g_inside > 1) g_sawSideBySide = true;
  g_cv.notify_all();
  if (g_holdFirst) {
    g_holdFirst = false;
    g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_sawSideBySide; });
  }
  --g_inside;
}

int32_t __stdcall OnStart(const ActionRecord* r) {
  Note(kActionProcessStart, r);
  return 7;
}
int32_t __stdcall OnExit(const ActionRecord* r) {
  Note(kActionProcessExit, r);
  return 9;
}

template <typename Fn>
Fn Export(const char* name) {
  HMODULE m = ::GetModuleHandleW(Actwatch::Get().Path().c_str());
  return m ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name))) : nullptr;
}

class ActwatchInjected : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Actwatch::Get().Loaded());
    auto getInterface = Export<DllGetInterfaceFn>("DllGetInterface");
    ASSERT_NE(getInterface, nullptr);
    ASSERT_GE(getInterface(IID_IRegisterActionCallback, reinterpret_cast<void**>(&monitor_)), 0);
    monitor_->RegisterActionCallback(OnStart, kActionProcessStart);
    monitor_->RegisterActionCallback(OnExit, kActionProcessExit);
    std::lock_guard<std::mutex> g(g_m);
    g_arrivals.clear();
    g_sawSideBySide = false;
    g_holdFirst = false;
  }
  void TearDown() override {
    if (!monitor_) return;
    monitor_->UnregisterActionCallback(OnStart, kActionProcessStart);
    monitor_->UnregisterActionCallback(OnExit, kActionProcessExit);
    monitor_->Release();
  }
  IRegisterActionCallback* monitor_ = nullptr;
};

TEST_F(ActwatchInjected, ManyCallersAtOnceEachRecordArrivesOnceOnAFewThreadsNotTheCallers) {
  constexpr int kCallers = 8;
  constexpr int kEach = 60;
  std::vector<std::thread> callers;
  std::vector<DWORD> callerIds(kCallers);
  std::vector<int> failures(kCallers, 0);
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      callerIds[c] = ::GetCurrentThreadId();
      for (int i = 0; i < kEach; ++i) {
        const uint32_t pid = kOwnIds + static_cast<uint32_t>(1000 * (c + 1) + i);
        int32_t result = 0;
        const bool exit = i % 2 == 1;
        const auto record = exit ? ExitRecord(pid, 4) : StartRecord(pid, 4);
        if (Actwatch::Get().Deliver(record->ActionCode, record.get(), &result) != 1 || result != (exit ? 9 : 7))
          ++failures[c];
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (int c = 0; c < kCallers; ++c) EXPECT_EQ(failures[c], 0) << "caller " << c;

  std::lock_guard<std::mutex> g(g_m);
  ASSERT_EQ(g_arrivals.size(), size_t{kCallers * kEach});
  std::set<uint32_t> pids;
  std::set<DWORD> threads;
  int freshThreads = 0;
  for (const Arrival& a : g_arrivals) {
    pids.insert(a.pid);
    threads.insert(a.thread);
    freshThreads += a.onThread == 1 ? 1 : 0;
    EXPECT_EQ(a.registeredFor, a.code) << a.pid;
  }
  EXPECT_EQ(pids.size(), g_arrivals.size()) << "each record exactly once";
  EXPECT_LE(freshThreads, 8) << "a few delivery threads, not one per record";
  for (DWORD id : callerIds) EXPECT_EQ(threads.count(id), 0u) << "never on the caller's thread";
}

TEST_F(ActwatchInjected, TwoCallersAreServedSideBySide) {
  {
    std::lock_guard<std::mutex> g(g_m);
    g_holdFirst = true;
  }
  std::thread first([] { Actwatch::Get().Deliver(*StartRecord(kOwnIds + 1, 4)); });
  {
    std::unique_lock<std::mutex> lk(g_m);
    ASSERT_TRUE(g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_inside == 1; }));
  }
  // Delivered while the first callback still runs: the first returns only once it has seen it.
  EXPECT_EQ(Actwatch::Get().Deliver(*StartRecord(kOwnIds + 2, 4)), 1);
  first.join();
  std::lock_guard<std::mutex> g(g_m);
  EXPECT_TRUE(g_sawSideBySide);
}

TEST_F(ActwatchInjected, BatchGoesInOrderEachToItsOwnCodeAndPadsShortRecords) {
  auto deliverBatch = Export<ActwatchDeliverBatchFn>("ActwatchDeliverBatch");
  ASSERT_NE(deliverBatch, nullptr);
  // Records cut short inside the image path: its tail and the key after it arrive zeroed.
  constexpr uint32_t kLength = offsetof(ActionRecord, ImagePath) + 40;
  constexpr uint32_t kCount = 6;
  std::vector<uint8_t> block(size_t{kLength} * kCount);
  for (uint32_t i = 0; i < kCount; ++i) {
    auto r = i % 3 == 2 ? ExitRecord(kOwnIds + i, 4) : StartRecord(kOwnIds + i, 4, std::wstring(kActionImagePathUnits, L'x'), 50 + i);
    memcpy(block.data() + size_t{i} * kLength, r.get(), kLength);
  }
  EXPECT_EQ(deliverBatch(block.data(), kCount, kLength), int{kCount});

  {
    std::lock_guard<std::mutex> g(g_m);
    ASSERT_EQ(g_arrivals.size(), size_t{kCount});
    std::set<DWORD> threads;
    for (uint32_t i = 0; i < kCount; ++i) {
      SCOPED_TRACE(i);
      const Arrival& a = g_arrivals[i];
      EXPECT_EQ(a.pid, kOwnIds + i);
      EXPECT_EQ(a.registeredFor, i % 3 == 2 ? kActionProcessExit : kActionProcessStart);
      EXPECT_EQ(a.code, a.registeredFor);
      EXPECT_EQ(a.uid, 0u);
      EXPECT_EQ(a.pathTail, 0u);
      threads.insert(a.thread);
      EXPECT_EQ(a.onThread, g_arrivals[0].onThread + static_cast<int>(i)) << "one batch, one delivery thread";
    }
    EXPECT_EQ(threads.size(), 1u);
    g_arrivals.clear();
  }

  struct Bad {
    const void* records;
    uint32_t count;
    uint32_t length;
  };
  for (const Bad& b : {Bad{nullptr, 1, kLength}, Bad{block.data(), 0, kLength}, Bad{block.data(), 1, 0}}) {
    SCOPED_TRACE(b.count);
    EXPECT_EQ(deliverBatch(b.records, b.count, b.length), -1);
  }
  std::lock_guard<std::mutex> g(g_m);
  EXPECT_TRUE(g_arrivals.empty());
}

}  // namespace
