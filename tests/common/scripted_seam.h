// A system seam that plays processes and time from a script, so tests never depend on the
// machine's processes and never sleep to make time pass. Constructing one installs it;
// destroying it puts back whatever was installed before.
//
//   ScriptedSeam seam;                       // clock at kDefaultNow
//   seam.AddProcess(100, 4, Ft(10));         // id 100, created by 4, created at 10 s
//   seam.ProcessAt(100).exit = Ft(20);       // now it has exited (still openable)
//   seam.SetUnopenable(200);                 // exists, refuses every open
//   seam.Advance(60);                        // one minute later
//   seam.ThrowOn(SeamCall::SystemTimeNow);   // the next clock read throws std::bad_alloc
//   seam.FailThreadStarts(8);                // starting a thread fails, error 8
//   seam.FailWakeEvents(8);                  // creating the wake event fails, error 8
//   seam.SetTimesHook([](uint32_t pid) {});  // runs first in each times query
//
// Thread-safe: the worker and host threads of a test may use it at once. Hooks (the wait
// script, the times hook) run without the seam's lock, so they may call back into the seam.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <new>

#include "support/system_seam.h"

enum class SeamCall {
  QueryProcessTimes,
  QueryParentProcessId,
  SystemTimeNow,
  CalendarSecondsNow,
  WaitForEvent,
  CreateWakeEvent,
  StartThread
};

class ScriptedSeam final : public vex::SystemSeam {
 public:
  // FILETIME of the Unix epoch, and units per second.
  static constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  static constexpr uint64_t kSecond = 10000000ull;
  // 2024-01-01 00:00:00 UTC: far from 0 and from all ones.
  static constexpr uint64_t kDefaultNow = kUnixEpoch + 1704067200ull * kSecond;

  // A FILETIME so many seconds after kDefaultNow's day began; handy for creation times.
  static constexpr uint64_t Ft(uint64_t seconds) { return kDefaultNow - 86400ull * kSecond + seconds * kSecond; }

  struct Process {
    uint32_t parent = vex::kUnknownPid;
    uint64_t creation = 0;
    uint64_t exit = 0;            // 0 while it runs
    bool openable = true;         // false: both opens fail
    bool timesReadable = true;    // false: opens, but its times cannot be read
    bool parentReadable = true;   // false: the basic-information query fails
  };

  ScriptedSeam() : previous_(vex::SetSeam(this)) {}
  ~ScriptedSeam() { vex::SetSeam(previous_); }
  ScriptedSeam(const ScriptedSeam&) = delete;
  ScriptedSeam& operator=(const ScriptedSeam&) = delete;

  // --- the script ---------------------------------------------------------------------
  Process& AddProcess(uint32_t pid, uint32_t parent, uint64_t creation, uint64_t exit = 0) {
    std::lock_guard<std::mutex> g(mutex_);
    Process& p = processes_[pid];
    p = Process{};
    p.parent = parent;
    p.creation = creation;
    p.exit = exit;
    return p;
  }
  // The scripted process with this id (created with defaults if absent). Change it only
  // while no other thread uses the seam.
  Process& ProcessAt(uint32_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    return processes_[pid];
  }
  void SetUnopenable(uint32_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    processes_[pid].openable = false;
  }
  // Gone entirely: no process has this id any more.
  void RemoveProcess(uint32_t pid) {
    std::lock_guard<std::mutex> g(mutex_);
    processes_.erase(pid);
  }

  // --- the clock ----------------------------------------------------------------------
  void SetNow(uint64_t filetime) {
    std::lock_guard<std::mutex> g(mutex_);
    now_ = filetime;
  }
  uint64_t Now() const {
    std::lock_guard<std::mutex> g(mutex_);
    return now_;
  }
  void Advance(uint64_t seconds) { AdvanceUnits(seconds * kSecond); }
  void AdvanceMilliseconds(uint64_t ms) { AdvanceUnits(ms * 10000ull); }
  void AdvanceUnits(uint64_t units) {
    std::lock_guard<std::mutex> g(mutex_);
    now_ += units;
  }

  // --- failures and waits -------------------------------------------------------------
  // The call of this kind that comes after `skip` more such calls throws std::bad_alloc.
  void ThrowOn(SeamCall call, int skip = 0) {
    std::lock_guard<std::mutex> g(mutex_);
    throwAfter_[call] = skip;
  }
  void ClearThrows() {
    std::lock_guard<std::mutex> g(mutex_);
    throwAfter_.clear();
  }
  int Calls(SeamCall call) const {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = calls_.find(call);
    return it == calls_.end() ? 0 : it->second;
  }
  // The next thread starts fail with this system error code (0: they go to the platform).
  void FailThreadStarts(uint32_t error) {
    std::lock_guard<std::mutex> g(mutex_);
    threadStartError_ = error;
  }
  // The next wake events fail with this system error code (0: they go to the platform).
  void FailWakeEvents(uint32_t error) {
    std::lock_guard<std::mutex> g(mutex_);
    wakeEventError_ = error;
  }
  // Replaces the real wait. Without a script the wait goes to the platform seam.
  using WaitScript = std::function<uint32_t(void* event, uint32_t milliseconds)>;
  void SetWaitScript(WaitScript script) {
    std::lock_guard<std::mutex> g(mutex_);
    waitScript_ = std::move(script);
  }
  // A wait that times out at once and moves the clock on by the time it asked for.
  void ScriptTimeoutsAdvanceClock() {
    SetWaitScript([this](void*, uint32_t ms) {
      AdvanceMilliseconds(ms);
      return vex::kWaitTimedOut;
    });
  }

  // Runs first in every times query, with the id asked about; null: none.
  using TimesHook = std::function<void(uint32_t pid)>;
  void SetTimesHook(TimesHook hook) {
    std::lock_guard<std::mutex> g(mutex_);
    timesHook_ = std::move(hook);
  }

  // --- the seam -----------------------------------------------------------------------
  vex::ProcessTimes QueryProcessTimes(uint32_t pid) override {
    TimesHook hook;
    {
      std::lock_guard<std::mutex> g(mutex_);
      hook = timesHook_;
    }
    if (hook) hook(pid);
    std::lock_guard<std::mutex> g(mutex_);
    Count(SeamCall::QueryProcessTimes);
    vex::ProcessTimes t;
    auto it = processes_.find(pid);
    if (it == processes_.end() || !it->second.openable) return t;
    t.opened = true;
    if (!it->second.timesReadable) return t;
    t.read = true;
    t.creation = it->second.creation;
    t.exit = it->second.exit;
    return t;
  }

  bool QueryParentProcessId(uint32_t pid, uint32_t* parentId) override {
    std::lock_guard<std::mutex> g(mutex_);
    Count(SeamCall::QueryParentProcessId);
    auto it = processes_.find(pid);
    if (it == processes_.end() || !it->second.openable || !it->second.parentReadable) return false;
    *parentId = it->second.parent;
    return true;
  }

  uint64_t SystemTimeNow() override {
    std::lock_guard<std::mutex> g(mutex_);
    Count(SeamCall::SystemTimeNow);
    return now_;
  }

  int64_t CalendarSecondsNow() override {
    std::lock_guard<std::mutex> g(mutex_);
    Count(SeamCall::CalendarSecondsNow);
    return static_cast<int64_t>((now_ - kUnixEpoch) / kSecond);
  }

  uint32_t WaitForEvent(void* event, uint32_t milliseconds) override {
    WaitScript script;
    {
      std::lock_guard<std::mutex> g(mutex_);
      Count(SeamCall::WaitForEvent);
      script = waitScript_;
    }
    return script ? script(event, milliseconds) : vex::PlatformSeam().WaitForEvent(event, milliseconds);
  }

  void* CreateWakeEvent(uint32_t* error) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      Count(SeamCall::CreateWakeEvent);
      if (wakeEventError_ != 0) {
        *error = wakeEventError_;
        return nullptr;
      }
    }
    return vex::PlatformSeam().CreateWakeEvent(error);
  }

  void* StartThread(void* entry, void* context, uint32_t* threadId, uint32_t* error) override {
    {
      std::lock_guard<std::mutex> g(mutex_);
      Count(SeamCall::StartThread);
      if (threadStartError_ != 0) {
        *threadId = 0;
        *error = threadStartError_;
        return nullptr;
      }
    }
    return vex::PlatformSeam().StartThread(entry, context, threadId, error);
  }

 private:
  // Counts the call and throws when a failure was scripted for it. Mutex held.
  void Count(SeamCall call) {
    ++calls_[call];
    auto it = throwAfter_.find(call);
    if (it == throwAfter_.end()) return;
    if (it->second-- > 0) return;
    throwAfter_.erase(it);
    throw std::bad_alloc();
  }

  mutable std::mutex mutex_;
  std::map<uint32_t, Process> processes_;
  std::map<SeamCall, int> calls_;
  std::map<SeamCall, int> throwAfter_;
  WaitScript waitScript_;
  TimesHook timesHook_;
  uint32_t threadStartError_ = 0;
  uint32_t wakeEventError_ = 0;
  uint64_t now_ = kDefaultNow;
  vex::SystemSeam* previous_;
};

// While it lives, the image call of this kind numbered `n` (from 0) is refused; every other call
// goes to the system. One at a time, on the test's thread.
class RefusedImageCall {
 public:
  RefusedImageCall(vex::ImageCall kind, int n) : previous_(vex::SetImageCallCheck(&Check)) { State() = {kind, n, 0}; }
  ~RefusedImageCall() { vex::SetImageCallCheck(previous_); }
  RefusedImageCall(const RefusedImageCall&) = delete;
  RefusedImageCall& operator=(const RefusedImageCall&) = delete;
  // Whether the call numbered n came, and so was refused.
  bool Refused() const { return State().calls > State().at; }

 private:
  struct Counts {
    vex::ImageCall kind;
    int at;
    int calls;
  };
  static Counts& State() {
    static Counts counts{};
    return counts;
  }
  static bool Check(vex::ImageCall call) {
    Counts& c = State();
    return call != c.kind || c.calls++ != c.at;
  }
  vex::ImageCallCheck previous_;
};
