// The monitor stand-in, a recording worker target and a stepped wait, shared by the intake
// tests.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/action_record_builder.h"
#include "common/scripted_seam.h"
#include "common/stage_paths.h"
#include "intake/action_intake.h"
#include "intake/action_queue.h"
#include "standins/actwatch/actwatch_exports.h"
#include "support/handles.h"

// actwatch.dll from the staged folder, with its live source off: every record a test sees is
// one it delivered itself.
class Actwatch {
 public:
  static Actwatch& Get() {
    static Actwatch instance;
    return instance;
  }
  std::wstring Path() const { return StagePath(L"actwatch.dll"); }
  bool Loaded() const { return deliver_ && registered_; }
  // Delivers from a thread of the monitor's own; the number of callbacks called.
  int Deliver(uint32_t registeredCode, const ActionRecord* record, int32_t* lastResult = nullptr) {
    return deliver_(registeredCode, record, sizeof(ActionRecord), lastResult);
  }
  int Deliver(const ActionRecord& record) { return Deliver(record.ActionCode, &record); }
  int Registered(uint32_t code) { return registered_(code); }
  // While set, the monitor cannot be bound: its DllGetInterface fails.
  void RefuseInterface(bool refuse) {
    if (refuse_) refuse_(refuse ? 1 : 0);
  }
  bool CanRefuse() const { return refuse_ != nullptr; }

 private:
  Actwatch() {
    module_ = ::LoadLibraryW(Path().c_str());
    if (!module_) return;
    auto live = reinterpret_cast<ActwatchSetLiveSourceFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "ActwatchSetLiveSource")));
    if (live) live(0);
    deliver_ = reinterpret_cast<ActwatchDeliverFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "ActwatchDeliver")));
    registered_ = reinterpret_cast<ActwatchRegisteredCountFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "ActwatchRegisteredCount")));
    refuse_ = reinterpret_cast<ActwatchRefuseInterfaceFn>(reinterpret_cast<void*>(::GetProcAddress(module_, "ActwatchRefuseInterface")));
  }
  HMODULE module_ = nullptr;
  ActwatchDeliverFn deliver_ = nullptr;
  ActwatchRegisteredCountFn registered_ = nullptr;
  ActwatchRefuseInterfaceFn refuse_ = nullptr;
};

// What the worker did, in order, and on which thread.
class RecordingTarget final : public IntakeTarget {
 public:
  struct Entry {
    uint32_t code;
    uint32_t pid;
    uint32_t ppid;
    DWORD thread;
  };

  RecordingTarget()
      : entered_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)), release_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~RecordingTarget() { ::SetEvent(release_.get()); }

  // A start record of this pid holds the worker inside ProcessStart until Release.
  void BlockOn(uint32_t pid) { blockPid_ = pid; }
  bool AwaitBlocked(DWORD ms = 5000) { return ::WaitForSingleObject(entered_.get(), ms) == WAIT_OBJECT_0; }
  void Release() { ::SetEvent(release_.get()); }
  void SetNodeCount(LONG n) { nodeCount_ = n; }
  // Marking the exit of this pid throws (after it is logged), as a failing SetUnlive would.
  void ThrowOnExitOf(uint32_t pid) { throwExitPid_ = pid; }

  void ProcessStart(ActionRecord* record) override {
    const LONG now = ::InterlockedIncrement(&active_);
    LONG seen = maxActive_;
    while (now > seen && ::InterlockedCompareExchange(&maxActive_, now, seen) != seen) seen = maxActive_;
    if (record->ProcessId == blockPid_) {
      ::SetEvent(entered_.get());
      ::WaitForSingleObject(release_.get(), 20000);
    }
    Log(kActionProcessStart, record->ProcessId, record->ParentProcessId);
    ::InterlockedDecrement(&active_);
    ZuFreeActionRecord(record);
  }
  void ProcessExit(uint32_t pid, uint32_t ppid) override {
    Log(kActionProcessExit, pid, ppid);
    if (pid == throwExitPid_) throw std::runtime_error("exit marking failed");
  }
  LONG NodeCount() override { return nodeCount_; }
  void ClearDead(uint32_t interval) override {
    std::lock_guard<std::mutex> g(m_);
    cleanups_.push_back(interval);
  }

  bool AwaitEntries(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return log_.size() >= n; });
  }
  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> g(m_);
    return log_;
  }
  std::vector<uint32_t> Cleanups() {
    std::lock_guard<std::mutex> g(m_);
    return cleanups_;
  }
  LONG MaxConcurrentStarts() const { return maxActive_; }

 private:
  void Log(uint32_t code, uint32_t pid, uint32_t ppid) {
    std::lock_guard<std::mutex> g(m_);
    log_.push_back(Entry{code, pid, ppid, ::GetCurrentThreadId()});
    cv_.notify_all();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Entry> log_;
  std::vector<uint32_t> cleanups_;
  volatile LONG nodeCount_ = 0;
  volatile LONG active_ = 0;
  volatile LONG maxActive_ = 0;
  volatile uint32_t blockPid_ = 0;
  volatile uint32_t throwExitPid_ = 0;
  EventHandle entered_;
  EventHandle release_;
};

// Puts the worker's wait under the test's control: each wait the worker enters returns only
// when the test gives it a step, which says what the wait returns and how far the clock
// moves. After Release the waits are real again.
class WaitStepper {
 public:
  explicit WaitStepper(ScriptedSeam& seam) : seam_(seam) {
    seam_.SetWaitScript([this](void* event, uint32_t ms) { return Wait(event, ms); });
  }
  // Outlives the worker (the fixture stops intake first); the seam forgets the script.
  ~WaitStepper() { seam_.SetWaitScript(nullptr); }

  void TimeOut(int64_t advanceSeconds) { Push(vex::kWaitTimedOut, advanceSeconds); }
  void Signal(int64_t advanceSeconds) { Push(vex::kWaitSignalled, advanceSeconds); }
  // The worker's next wait returns only once stop is waiting for the worker to end, that
  // is after stop has set its flag.
  void SignalWhenStopWaits() { Push(vex::kWaitSignalled, 0, true); }
  // Stop's wait for the worker times out at once instead of after 3000 ms.
  void StopWaitTimesOut() {
    std::lock_guard<std::mutex> g(m_);
    stopTimesOut_ = true;
  }
  void StopWaitIsReal() {
    std::lock_guard<std::mutex> g(m_);
    stopTimesOut_ = false;
  }
  int StopWaits() {
    std::lock_guard<std::mutex> g(m_);
    return stopWaits_;
  }
  void Release() {
    std::lock_guard<std::mutex> g(m_);
    passthrough_ = true;
    cv_.notify_all();
  }
  // True once the worker has entered its n-th wait (so everything before it is done).
  bool AwaitWaits(int n, int ms = 5000) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return entered_ >= n; });
  }
  uint32_t LastTimeoutMs() {
    std::lock_guard<std::mutex> g(m_);
    return lastMs_;
  }

 private:
  struct Step {
    uint32_t result;
    int64_t advance;
    bool untilStopWaits;
  };
  void Push(uint32_t result, int64_t advance, bool untilStopWaits = false) {
    std::lock_guard<std::mutex> g(m_);
    steps_.push_back(Step{result, advance, untilStopWaits});
    cv_.notify_all();
  }
  uint32_t Wait(void* event, uint32_t ms) {
    std::unique_lock<std::mutex> lk(m_);
    if (ms == kIntakeStopWaitMs) {  // stop, waiting for the worker thread
      ++stopWaits_;
      cv_.notify_all();
      const bool timesOut = stopTimesOut_;
      lk.unlock();
      return timesOut ? vex::kWaitTimedOut : vex::PlatformSeam().WaitForEvent(event, ms);
    }
    ++entered_;
    lastMs_ = ms;
    cv_.notify_all();
    cv_.wait(lk, [&] { return !steps_.empty() || passthrough_; });
    if (steps_.empty()) {
      lk.unlock();
      return vex::PlatformSeam().WaitForEvent(event, ms);
    }
    const Step s = steps_.front();
    steps_.pop_front();
    if (s.untilStopWaits) cv_.wait_for(lk, std::chrono::seconds(10), [&] { return stopWaits_ > 0; });
    lk.unlock();
    const int64_t units = s.advance * static_cast<int64_t>(ScriptedSeam::kSecond);
    seam_.SetNow(seam_.Now() + static_cast<uint64_t>(units));
    return s.result;
  }

  ScriptedSeam& seam_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  int entered_ = 0;
  int stopWaits_ = 0;
  uint32_t lastMs_ = 0;
  bool passthrough_ = false;
  bool stopTimesOut_ = false;
};

// Every test leaves intake stopped, the queue empty and every record copy freed once.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Actwatch::Get().Loaded()) << "actwatch.dll not found in the staged folder";
    ASSERT_FALSE(ZuIntakeRunning());
    ZuActionQueue().FreeAll();
    liveCopiesBefore_ = ZuLiveActionRecordCopies();
  }
  void TearDown() override {
    target.Release();
    if (stepper_) stepper_->Release();
    if (ZuIntakeRunning()) ZuStopActionIntake();
    EXPECT_TRUE(ZuWaitForRetiredWorker(10000));
    EXPECT_EQ(ZuActionQueue().Size(), 0u);
    EXPECT_EQ(ZuLiveActionRecordCopies(), liveCopiesBefore_) << "a record copy was leaked or freed twice";
  }
  int Start() { return ZuStartActionIntakeWith(Actwatch::Get().Path(), target); }
  // The worker's waits under the test's control from now on.
  WaitStepper& Stepped() {
    if (!stepper_) stepper_.reset(new WaitStepper(seam));
    return *stepper_;
  }

  ScriptedSeam seam;  // processes unscripted; the clock and the waits are the test's
  RecordingTarget target;
  std::unique_ptr<WaitStepper> stepper_;
  LONG liveCopiesBefore_ = 0;
};
