// What every stress case stands on: the module loaded by path from a folder of its own, the
// monitor stand-in's injected source, a clock the host can move for the module, figures of
// the process (private bytes, handles, threads) and latency histograms.
#pragma once

#include <windows.h>

#include <stdint.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "VexProcessEnv.h"
#include "intake/action_record.h"
#include "standins/actwatch/actwatch_exports.h"
#include "support/handles.h"

namespace stress {

// ---- the module, as a host loads it ----------------------------------------------------------

// A folder under the stress host's own with the module and the five siblings from the staged
// folder; certProbeVariant names a staged variant to use as CertProbe.dll ("" for the usual).
std::wstring PrepareFolder(const std::wstring& name, const std::wstring& certProbeVariant = L"");

class LoadedModule {
 public:
  explicit LoadedModule(const std::wstring& folder);
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  bool Ok() const { return module_ && plugin_ && env_; }
  HMODULE Handle() const { return module_.get(); }
  IPlugin* Plugin() const { return plugin_.get(); }
  IProcessEnv* Env() const { return env_.get(); }
  // Releases both interfaces and unloads the module once it says it may go; false when it
  // does not (an object or a worker still holds it).
  bool ReleaseAndUnload();

 private:
  ModuleReference module_;
  ComPtr<IPlugin> plugin_;
  ComPtr<IProcessEnv> env_;
};

// The monitor stand-in of a folder, with its live source off: every event is one the host
// injected.
class Monitor {
 public:
  explicit Monitor(const std::wstring& folder);
  bool Ok() const { return deliver_ != nullptr && batch_ != nullptr; }
  // Callbacks called (0 while nothing is registered).
  int Deliver(const ActionRecord& record) const {
    int32_t last = 0;
    return deliver_(record.ActionCode, &record, sizeof(record), &last);
  }
  // Records laid end to end, delivered in order from one of the monitor's threads; callbacks
  // called in all.
  int DeliverBatch(const ActionRecord* records, uint32_t count) const {
    return batch_ ? batch_(records, count, sizeof(ActionRecord)) : -1;
  }

 private:
  ActwatchDeliverFn deliver_ = nullptr;
  ActwatchDeliverBatchFn batch_ = nullptr;
};

// Memory of the host's own taken straight from the system, so that what the host itself uses
// while it measures never mixes with the heaps the module shares with it.
template <typename T>
class PageBuffer {
 public:
  explicit PageBuffer(size_t count = 1)
      : count_(count), data_(static_cast<T*>(::VirtualAlloc(nullptr, count * sizeof(T), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))) {
    for (size_t i = 0; data_ && i < count_; ++i) new (data_ + i) T();
  }
  ~PageBuffer() {
    if (data_) ::VirtualFree(data_, 0, MEM_RELEASE);
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  T* get() const { return data_; }
  T& operator*() const { return *data_; }
  T* operator->() const { return data_; }
  T& operator[](size_t i) const { return data_[i]; }

 private:
  size_t count_;
  T* data_;
};

// ---- the module's clock --------------------------------------------------------------------

// Points the module's imports of GetSystemTimeAsFileTime and time at the host's clock, which is
// the real one plus an offset the host moves: pruning ages records by the clock, and a storm
// cannot wait hours for it. Nothing in the module changes; only its import table.
bool RedirectModuleClock(HMODULE module);
void AdvanceClock(int64_t seconds);
int64_t ClockOffsetSeconds();

// ---- figures -------------------------------------------------------------------------------

struct ProcessFigures {
  size_t privateBytes = 0;
  unsigned long handles = 0;
  unsigned long threads = 0;
  unsigned long tlsIndex = 0;  // the lowest free TLS index: rises while indices leak
};
ProcessFigures MeasureProcess();
double Mb(double bytes);
double MbDelta(size_t later, size_t earlier);

// Latencies in microseconds, counted in fixed buckets (no allocation while recording).
class Latency {
 public:
  void Add(int64_t micros) noexcept;
  void Merge(const Latency& other) noexcept;
  uint64_t Count() const noexcept { return count_; }
  // The q-th quantile (0..1) in microseconds, to the bucket's resolution.
  double Quantile(double q) const noexcept;
  int64_t Max() const noexcept { return max_; }

 private:
  static constexpr int kBuckets = 20000;  // 10 us each: up to 200 ms, then the last bucket
  uint32_t buckets_[kBuckets] = {};
  uint64_t count_ = 0;
  int64_t max_ = 0;
};

int64_t NowMicros();

// ---- events as the monitor would report them ------------------------------------------------

struct FakeProcess {
  uint32_t pid;
  uint32_t ppid;
  uint64_t uid;
};
// Process ids no real process has here (Wine's ids stay far below), distinct for each index.
FakeProcess FakeOf(uint32_t index, uint32_t parent);
std::wstring FakePath(uint32_t index, const std::wstring& folder = L"C:\\stress-images");
std::wstring FakeCommandLine(uint32_t index, const std::wstring& path);
void FillStart(ActionRecord& r, const FakeProcess& p, const std::wstring& path, const std::wstring& commandLine,
               const std::wstring& workDirectory);
void FillExit(ActionRecord& r, uint32_t pid, uint32_t ppid);

// The key the system gives a running process (id XOR creation time), or 0.
uint64_t RealUid(uint32_t pid);

// ---- output --------------------------------------------------------------------------------

// "figure NAME: VALUE" lines and the verdict line the runner collects.
void Figure(const char* format, ...);
int Verdict(const char* caseName, bool pass, const std::string& why = "");
std::string Narrow(const std::wstring& text);
void DumpMemory(const char* when);

}  // namespace stress
