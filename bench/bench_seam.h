// The system as the tree benches script it: every process a bench inserts is known before any
// thread starts, so the insertion's probes answer at once and lookups need no lock of their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "support/process_ids.h"
#include "support/system_seam.h"

constexpr uint64_t kBenchNow = 133500000000000000ull;  // the seam's clock, late 2024

class BenchSeam final : public vex::SystemSeam {
 public:
  // Pids from 0 up to, not including, maxPid (multiples of four, as the system gives them).
  explicit BenchSeam(size_t maxPid) : creation_(maxPid / 4 + 1, 0), parent_(maxPid / 4 + 1, vex::kUnknownPid) {
    previous_ = vex::SetSeam(this);
  }
  ~BenchSeam() { vex::SetSeam(previous_); }
  BenchSeam(const BenchSeam&) = delete;
  BenchSeam& operator=(const BenchSeam&) = delete;

  void Set(uint32_t pid, uint32_t parent, uint64_t creation) {
    creation_[Slot(pid)] = creation;
    parent_[Slot(pid)] = parent;
  }
  vex::ProcessTimes QueryProcessTimes(uint32_t pid) override {
    vex::ProcessTimes t;
    const size_t s = Slot(pid);
    if (s >= creation_.size() || creation_[s] == 0) return t;
    t.opened = t.read = true;
    t.creation = creation_[s];
    return t;
  }
  bool QueryParentProcessId(uint32_t pid, uint32_t* parent) override {
    const size_t s = Slot(pid);
    if (s >= parent_.size() || creation_[s] == 0) return false;
    *parent = parent_[s];
    return true;
  }
  uint64_t SystemTimeNow() override { return kBenchNow; }
  int64_t CalendarSecondsNow() override { return 1700000000; }
  uint32_t WaitForEvent(void*, uint32_t) override { return vex::kWaitTimedOut; }
  void* CreateWakeEvent(uint32_t* error) override { return vex::PlatformSeam().CreateWakeEvent(error); }
  void* StartThread(void* entry, void* context, uint32_t* threadId, uint32_t* error) override {
    return vex::PlatformSeam().StartThread(entry, context, threadId, error);
  }

 private:
  static size_t Slot(uint32_t pid) { return pid / 4; }
  std::vector<uint64_t> creation_;
  std::vector<uint32_t> parent_;
  vex::SystemSeam* previous_ = nullptr;
};
