#include "stress/stress_cases.h"

#include <windows.h>
#include <psapi.h>

#include <json/json.h>
#include <stdio.h>
#include <wchar.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process_figures.h"
#include "stress/stress_support.h"

namespace stress {
namespace {

constexpr double kPrunedWithinMb = 8.0;  // private bytes after pruning, against after Init
constexpr uint32_t kNoSuchPid = 0x7FFFFFF0u;  // an exit for it changes nothing but wakes the worker
constexpr int64_t kBeyondEveryInterval = 3601;  // seconds: longer than the longest retention

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs) {
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  while (!condition()) {
    if (::GetTickCount64() >= end) return false;
    ::Sleep(5);
  }
  return true;
}

// The module running in a folder of its own, with the host's process as the parent of every
// injected process.
struct Rig {
  explicit Rig(const std::wstring& name, const std::wstring& certProbeVariant = L"")
      : folder(PrepareFolder(name, certProbeVariant)), monitor(folder), module(folder) {}

  bool Start(bool moveClock) {
    if (!module.Ok() || !monitor.Ok()) return false;
    if (moveClock && !RedirectModuleClock(module.Handle())) return false;
    if (module.Plugin()->Init(0) != S_OK) return false;
    hostPid = ::GetCurrentProcessId();
    hostUid = RealUid(hostPid);
    std::unique_ptr<ProcessDetail> d(new ProcessDetail());
    if (Env()->GetProcessDetail(hostPid, d.get()) != 0 || d->ProcessUid != hostUid) return false;
    hostPath = d->ProcessPath;
    // The monitor's delivery threads start at its first delivery and stay: before any baseline.
    std::unique_ptr<ActionRecord> wake(new ActionRecord());
    FillExit(*wake, kNoSuchPid, 0);
    monitor.Deliver(*wake);
    return true;
  }
  IProcessEnv* Env() const { return module.Env(); }

  std::wstring folder;
  Monitor monitor;
  LoadedModule module;
  uint32_t hostPid = 0;
  uint64_t hostUid = 0;
  std::wstring hostPath;
};

// ---- real processes below the host ----------------------------------------------------------

// host -> A -> B, made of copies of this program in "hold" mode (see HoldMain). A can be ended
// while B runs on, which makes A an exited ancestor of a live process.
class RealPair {
 public:
  RealPair() = default;
  ~RealPair() { End(); }
  bool Begin(int serial);
  uint32_t a = 0, b = 0;
  uint64_t aUid = 0, bUid = 0;
  bool EndA();
  void End();

 private:
  EventHandle quit_;
  ProcessHandle procA_, procB_;
};

std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

bool Spawn(const std::wstring& args, PROCESS_INFORMATION& pi) {
  std::wstring command = L"\"" + SelfPath() + L"\" " + args;
  STARTUPINFOW si = {};
  si.cb = sizeof(si);
  return ::CreateProcessW(SelfPath().c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi) != FALSE;
}

bool RealPair::Begin(int serial) {
  const std::wstring tag = L"Local\\vex-stress-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(serial);
  quit_.reset(::CreateEventW(nullptr, TRUE, FALSE, (tag + L"-quit").c_str()));
  const EventHandle ready(::CreateEventW(nullptr, TRUE, FALSE, (tag + L"-ready").c_str()));
  PROCESS_INFORMATION pi = {};
  if (!Spawn(L"hold 2 " + tag + L" " + std::to_wstring(::GetCurrentProcessId()), pi)) return false;
  const ThreadHandle threadA(pi.hThread);
  procA_.reset(pi.hProcess);
  a = pi.dwProcessId;
  if (::WaitForSingleObject(ready.get(), 20000) != WAIT_OBJECT_0) return false;
  // B's id is the one A wrote into its exit code slot: read it from the named mapping.
  const MappingHandle mapping(::OpenFileMappingW(FILE_MAP_READ, FALSE, (tag + L"-pid").c_str()));
  if (!mapping) return false;
  auto* slot = static_cast<const DWORD*>(::MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, sizeof(DWORD)));
  b = slot ? *slot : 0;
  if (slot) ::UnmapViewOfFile(slot);
  procB_.reset(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, b));
  aUid = RealUid(a);
  bUid = RealUid(b);
  return b != 0 && procB_ && aUid && bUid;
}

bool RealPair::EndA() {
  if (!procA_) return false;
  const bool ok = ::TerminateProcess(procA_.get(), 9) && ::WaitForSingleObject(procA_.get(), 10000) == WAIT_OBJECT_0;
  procA_.reset();
  return ok;
}

void RealPair::End() {
  if (quit_) ::SetEvent(quit_.get());
  for (ProcessHandle* h : {&procA_, &procB_}) {
    if (*h) ::WaitForSingleObject(h->get(), 10000);
    h->reset();
  }
  quit_.reset();
}

// ---- answers checked against what was injected ------------------------------------------------

struct Tally {
  std::atomic<uint64_t> answers{0}, found{0}, wrong{0};
  std::atomic<int> samples{0};
  void Wrong(const char* what, uint32_t index) {
    ++wrong;
    if (samples++ < 8) printf("  wrong answer: %s (event %u)\n", what, index);
  }
};

struct Expected {
  FakeProcess p;
  std::wstring path, commandLine;
};

Expected ExpectedOf(uint32_t index, const Rig& rig) {
  Expected e{FakeOf(index, rig.hostPid), FakePath(index), L""};
  e.commandLine = FakeCommandLine(index, e.path);
  return e;
}

const wchar_t kWorkDirectory[] = L"C:\\stress-images";

bool SameDetail(const ProcessDetail& d, const Expected& e, const Rig& rig) {
  return d.ProcessId == e.p.pid && d.ProcessUid == e.p.uid && d.ParentProcessId == rig.hostPid &&
         e.path == d.ProcessPath && e.commandLine == d.ProcessCommandLine && wcscmp(d.ProcessWorkDirectory, kWorkDirectory) == 0 &&
         rig.hostPath == d.ParentProcessPath;
}

// One query about injected event `index` (or about the host), checked. A process the module has
// not reached yet, or has pruned already, may be unknown; whatever it answers must be right.
void AskAndCheck(const Rig& rig, uint32_t index, uint32_t op, ProcessDetail& d, Tally& tally) {
  const Expected e = ExpectedOf(index, rig);
  IProcessEnv* env = rig.Env();
  ++tally.answers;
  switch (op % 6) {
    case 0:
      if (env->GetProcessDetailByUid(e.p.uid, &d) != 0) return;
      ++tally.found;
      if (!SameDetail(d, e, rig)) {
        static std::atomic<int> shown{0};
        if (shown++ < 3)
          printf("  pid %x/%x uid %llx/%llx ppid %u/%u path [%s] cmd [%s] dir [%s] parent path [%s]\n", d.ProcessId, e.p.pid,
                 (unsigned long long)d.ProcessUid, (unsigned long long)e.p.uid, d.ParentProcessId, rig.hostPid,
                 Narrow(d.ProcessPath).c_str(), Narrow(d.ProcessCommandLine).c_str(), Narrow(d.ProcessWorkDirectory).c_str(),
                 Narrow(d.ParentProcessPath).c_str());
        tally.Wrong("detail by key", index);
      }
      return;
    case 1:
      if (env->GetProcessDetail(e.p.pid, &d) != 0) return;
      ++tally.found;
      if (!SameDetail(d, e, rig)) tally.Wrong("detail by id", index);
      return;
    case 2: {
      ProcessEntryList* list = nullptr;
      if (env->GetProcessChainListByUid(e.p.uid, &list) != 0) {
        if (list) tally.Wrong("failed chain list with a block", index);
        return;
      }
      ++tally.found;
      const bool right = list && list->Count >= 2 && list->Entries[0].ProcessId == e.p.pid &&
                         list->Entries[0].ProcessUid == e.p.uid && e.commandLine == list->Entries[0].ProcessCommandLine &&
                         list->Entries[1].ProcessId == rig.hostPid && list->Entries[1].ProcessUid == rig.hostUid;
      if (!right) tally.Wrong("chain list by key", index);
      env->FreeResult(list);
      return;
    }
    case 3: {
      wchar_t* json = nullptr;
      if (env->GetProcessChainJsonByUid(e.p.uid, &json) != 0) {
        if (json) tally.Wrong("failed chain text with a block", index);
        return;
      }
      ++tally.found;
      Json::Value root;
      Json::Reader reader;
      const bool right = json && reader.parse(Narrow(json), root) && root.isArray() && root.size() >= 2 &&
                         root[0u]["ProcessId"].asUInt() == e.p.pid && root[1u]["ProcessId"].asUInt() == rig.hostPid &&
                         root[0u]["ProcessPath"].asString() == Narrow(e.path);
      if (!right) tally.Wrong("chain text by key", index);
      env->FreeResult(json);
      return;
    }
    case 4:
      if (env->GetProcessDetail(rig.hostPid, &d) != 0 || d.ProcessUid != rig.hostUid) tally.Wrong("detail of the host", index);
      else ++tally.found;
      return;
    default: {
      uint64_t uid = 0;
      if (env->CalcProcessUid(rig.hostPid, &uid) != 0 || uid != rig.hostUid) tally.Wrong("key of the host", index);
      else ++tally.found;
      return;
    }
  }
}

// ---- the storm ---------------------------------------------------------------------------------

struct StormFigures {
  double seconds = 0;
  uint64_t delivered = 0, refused = 0;
  Latency latency;
  size_t peakPrivate = 0;
};

uint32_t NextRandom(uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

// `pairs` start/exit pairs from `injectors` threads while `queriers` threads ask about them;
// every 100th process misses its exit (the system check prunes it). With fastClock the
// module's clock runs 100 times faster meanwhile, so pruning keeps up with the storm. During
// the storm, `midway` runs once on the first injector's thread.
StormFigures Storm(Rig& rig, uint32_t first, uint32_t pairs, int injectors, int queriers, bool fastClock, Tally& tally,
                   const std::function<void()>& midway = nullptr) {
  StormFigures f;
  std::vector<std::atomic<uint32_t>> progress(injectors);
  for (auto& p : progress) p = 0;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> delivered{0}, refused{0};
  PageBuffer<Latency> latencies(queriers);
  std::atomic<size_t> peak{0};

  const int64_t begin = NowMicros();
  std::vector<std::thread> threads;
  for (int t = 0; t < injectors; ++t) {
    threads.emplace_back([&, t] {
      // Batches of records, each handed to the monitor in one call and delivered in order from
      // one of its threads; a start counts as asked-about once its batch has gone out.
      constexpr uint32_t kBatch = 64;
      PageBuffer<ActionRecord> batch(kBatch);
      uint32_t filled = 0, startsInBatch = 0, startsOut = 0;
      auto flush = [&] {
        if (!filled) return;
        const int called = rig.monitor.DeliverBatch(batch.get(), filled);
        delivered += called > 0 ? called : 0;
        refused += filled - (called > 0 ? called : 0);
        startsOut += startsInBatch;
        progress[t].store(startsOut, std::memory_order_release);
        filled = startsInBatch = 0;
      };
      const uint32_t mine = pairs / injectors + (static_cast<uint32_t>(t) < pairs % injectors ? 1 : 0);
      constexpr uint32_t kTrail = 5;  // an exit follows its start five starts later
      auto exitOf = [&](uint32_t k) {
        const uint32_t index = first + t + injectors * k;
        if (index % 100 == 7) return;  // missed
        FillExit(batch[filled++], FakeOf(index, rig.hostPid).pid, rig.hostPid);
        if (filled == kBatch) flush();
      };
      for (uint32_t k = 0; k < mine; ++k) {
        const uint32_t index = first + t + injectors * k;
        const Expected e = ExpectedOf(index, rig);
        FillStart(batch[filled++], e.p, e.path, e.commandLine, kWorkDirectory);
        ++startsInBatch;
        if (filled == kBatch) flush();
        if (k >= kTrail) exitOf(k - kTrail);
        if (t == 0 && midway && k == mine / 2) {
          flush();
          midway();
        }
      }
      for (uint32_t k = mine > kTrail ? mine - kTrail : 0; k < mine; ++k) exitOf(k);
      flush();
    });
  }
  for (int q = 0; q < queriers; ++q) {
    threads.emplace_back([&, q] {
      PageBuffer<ProcessDetail> d;
      uint32_t state = 0x9E3779B9u ^ (q * 7919u + 1);
      while (!done.load()) {
        const int t = NextRandom(state) % injectors;
        const uint32_t n = progress[t].load(std::memory_order_acquire);
        if (!n) continue;
        const uint32_t index = first + t + injectors * (NextRandom(state) % n);
        const int64_t s = NowMicros();
        AskAndCheck(rig, index, NextRandom(state), *d, tally);
        latencies[q].Add(NowMicros() - s);
      }
    });
  }
  std::thread watcher([&] {
    while (!done.load()) {
      const size_t now = CommittedPrivateBytes();
      if (now > peak) peak = now;
      if (fastClock) AdvanceClock(1);
      ::Sleep(10);
    }
  });
  for (int t = 0; t < injectors; ++t) threads[t].join();
  f.seconds = (NowMicros() - begin) / 1e6;
  done = true;
  for (size_t i = injectors; i < threads.size(); ++i) threads[i].join();
  watcher.join();
  for (int q = 0; q < queriers; ++q) f.latency.Merge(latencies[q]);
  f.delivered = delivered;
  f.refused = refused;
  f.peakPrivate = peak;
  return f;
}

// Ages everything past every retention interval and waits until the worker's cleanup passes
// have run: each round injects a probe process, waits until the worker has it, marks its
// exit, moves the clock beyond every interval and wakes the worker; the round is over when the
// probe has been pruned. Two rounds: the first pass stamps processes whose exit was never
// reported, the second removes them.
bool Settle(Rig& rig, uint32_t& probeIndex, DWORD firstWaitMs) {
  std::unique_ptr<ActionRecord> r(new ActionRecord());
  std::unique_ptr<ProcessDetail> d(new ProcessDetail());
  IProcessEnv* env = rig.Env();
  for (int round = 0; round < 3; ++round) {
    const Expected e = ExpectedOf(probeIndex++, rig);
    FillStart(*r, e.p, e.path, e.commandLine, kWorkDirectory);
    if (rig.monitor.Deliver(*r) != 1) return false;
    if (!WaitFor([&] { return env->GetProcessDetailByUid(e.p.uid, d.get()) == 0; }, round ? 60000 : firstWaitMs)) return false;
    FillExit(*r, e.p.pid, rig.hostPid);
    rig.monitor.Deliver(*r);
    if (!WaitFor([&] { return env->GetProcessDetail(e.p.pid, d.get()) != 0; }, 60000)) return false;
    AdvanceClock(kBeyondEveryInterval);
    FillExit(*r, kNoSuchPid, 0);
    rig.monitor.Deliver(*r);
    if (!WaitFor([&] { return env->GetProcessDetailByUid(e.p.uid, d.get()) != 0; }, 60000)) return false;
  }
  return true;
}

// Every injected process (first .. end) is gone from the tree.
uint32_t Leftovers(Rig& rig, uint32_t first, uint32_t end) {
  std::unique_ptr<ProcessDetail> d(new ProcessDetail());
  uint32_t left = 0;
  for (uint32_t i = first; i < end; ++i)
    if (rig.Env()->GetProcessDetailByUid(FakeOf(i, rig.hostPid).uid, d.get()) == 0) ++left;
  return left;
}

struct RunningProcess {
  uint32_t pid;
  uint64_t uid;
};

std::vector<RunningProcess> RunningNow() {
  std::vector<DWORD> ids(4096);
  DWORD bytes = 0;
  std::vector<RunningProcess> out;
  if (!::EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes)) return out;
  for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i)
    if (ids[i] > 8)
      if (const uint64_t uid = RealUid(ids[i])) out.push_back({ids[i], uid});
  return out;
}

// Of the processes that ran at Init and still run as the same instance, those the module does
// not know as live.
uint32_t MissingLive(Rig& rig, const std::vector<RunningProcess>& atInit) {
  std::unique_ptr<ProcessDetail> d(new ProcessDetail());
  uint32_t missing = 0;
  for (const RunningProcess& p : atInit) {
    if (RealUid(p.pid) != p.uid) continue;  // ended or replaced since
    if (rig.Env()->GetProcessDetail(p.pid, d.get()) != 0 || d->ProcessUid != p.uid) {
      ++missing;
      printf("  not known as live: pid %u\n", p.pid);
    }
  }
  return missing;
}

// Starts a real pair host -> A -> B, reports both to the module, ends A once the module has B
// and reports A's exit. The pair stays in `real` (and B runs) until it is ended.
bool JoinRealPair(Rig& rig, int serial, std::vector<std::unique_ptr<RealPair>>& real) {
  real.emplace_back(new RealPair());
  RealPair& p = *real.back();
  if (!p.Begin(serial)) return false;
  std::unique_ptr<ActionRecord> r(new ActionRecord());
  FillStart(*r, {p.a, rig.hostPid, p.aUid}, SelfPath(), L"stress_host hold 2", kWorkDirectory);
  rig.monitor.Deliver(*r);
  FillStart(*r, {p.b, p.a, p.bUid}, SelfPath(), L"stress_host hold 1", kWorkDirectory);
  rig.monitor.Deliver(*r);
  // A ends only once the worker has both: its insertion reads A's times from the system.
  std::unique_ptr<ProcessDetail> d(new ProcessDetail());
  if (!WaitFor([&] { return rig.Env()->GetProcessDetailByUid(p.bUid, d.get()) == 0; }, 300000) || !p.EndA()) return false;
  FillExit(*r, p.a, rig.hostPid);
  rig.monitor.Deliver(*r);
  return true;
}

// Real pairs whose B is not known as live, whose exited A is gone, or whose chain does not climb
// B -> A -> host.
uint32_t WrongRealPairs(Rig& rig, const std::vector<std::unique_ptr<RealPair>>& real) {
  uint32_t wrong = 0;
  std::unique_ptr<ProcessDetail> d(new ProcessDetail());
  for (const auto& p : real) {
    ProcessEntryList* list = nullptr;
    const bool bLive = rig.Env()->GetProcessDetail(p->b, d.get()) == 0 && d->ProcessUid == p->bUid;
    const bool aKept = rig.Env()->GetProcessDetailByUid(p->aUid, d.get()) == 0;
    bool chain = false;
    if (rig.Env()->GetProcessChainListByUid(p->bUid, &list) == 0) {
      chain = list->Count >= 3 && list->Entries[0].ProcessId == p->b && list->Entries[1].ProcessId == p->a &&
              list->Entries[2].ProcessId == rig.hostPid;
      rig.Env()->FreeResult(list);
    }
    if (!(bLive && aKept && chain)) {
      ++wrong;
      printf("  real pair %u -> %u: live %d, exited parent kept %d, chain %d\n", p->a, p->b, bLive, aKept, chain);
    }
  }
  return wrong;
}

void LatencyFigures(const char* what, const Latency& l) {
  Figure("%s: %llu answers, p50 %.0f us, p99 %.0f us, max %lld us", what, static_cast<unsigned long long>(l.Count()),
         l.Quantile(0.5), l.Quantile(0.99), static_cast<long long>(l.Max()));
}

}  // namespace

int RunStorm(unsigned pairs) {
  Rig rig(L"storm");
  if (!rig.Start(true)) return Verdict("storm", false, "the module did not start");
  const std::vector<RunningProcess> atInit = RunningNow();
  const size_t afterInit = MeasureProcess().privateBytes;
  if (getenv("STRESS_DUMP")) DumpMemory("after Init");
  Tally tally;
  // Midway, real processes join in: host -> A -> B with A ended, so A is an exited ancestor of
  // a live process and must outlive every cleanup.
  constexpr int kPairs = 4;
  std::vector<std::unique_ptr<RealPair>> real;
  bool realOk = true;
  auto midway = [&] {
    for (int i = 0; i < kPairs && realOk; ++i) realOk = JoinRealPair(rig, i, real);
  };
  const StormFigures f = Storm(rig, 0, pairs, 8, 8, true, tally, midway);
  uint32_t probe = pairs;
  const bool settled = Settle(rig, probe, 600000);
  const size_t afterPrune = MeasureProcess().privateBytes;
  if (getenv("STRESS_DUMP")) DumpMemory("after pruning");
  const uint32_t left = Leftovers(rig, 0, probe);
  const uint32_t missing = MissingLive(rig, atInit);
  const uint32_t realWrong = WrongRealPairs(rig, real);
  for (auto& p : real) p->End();

  Figure("events: %u start/exit pairs (1 in 100 without its exit) from 8 threads in %.1f s, %.0f events/s; "
         "%llu delivered, %llu not taken",
         pairs, f.seconds, (f.delivered + f.refused) / f.seconds, static_cast<unsigned long long>(f.delivered),
         static_cast<unsigned long long>(f.refused));
  Figure("answers from 8 threads: %llu, found %llu, wrong %llu", static_cast<unsigned long long>(tally.answers.load()),
         static_cast<unsigned long long>(tally.found.load()), static_cast<unsigned long long>(tally.wrong.load()));
  LatencyFigures("query latency", f.latency);
  Figure("private bytes: after Init %.1f MB, peak %+.1f MB (the host's 17 threads' stacks included), after pruning %+.1f MB "
         "(bound %.0f MB)",
         Mb(afterInit), MbDelta(f.peakPrivate, afterInit), MbDelta(afterPrune, afterInit), kPrunedWithinMb);
  Figure("afterwards: %u of %u injected processes left, %u of %zu processes running since Init not known as live, "
         "%u of %d real pairs (exited parent of a live child) wrong",
         left, probe, missing, atInit.size(), realWrong, kPairs);
  const bool pass = settled && realOk && f.refused == 0 && tally.wrong == 0 && left == 0 && missing == 0 && realWrong == 0 &&
                    MbDelta(afterPrune, afterInit) <= kPrunedWithinMb && rig.module.Plugin()->Uninit() == S_OK;
  return Verdict("storm", pass, settled ? "" : "the cleanup passes did not finish");
}

int RunRepeatedStorms(unsigned storms, unsigned pairsEach) {
  Rig rig(L"storms");
  if (!rig.Start(true)) return Verdict("storms", false, "the module did not start");
  const size_t afterInit = MeasureProcess().privateBytes;
  if (getenv("STRESS_DUMP")) DumpMemory("after Init");
  Tally tally;
  std::vector<size_t> afterPrune;
  uint32_t next = 0;
  bool settled = true, empty = true;
  // Midway through each storm a real pair joins in and runs on into the next storm: records that
  // outlive their storm, among those pruned around them, and go in the next one's pruning.
  std::vector<std::unique_ptr<RealPair>> real;
  bool realOk = true;
  uint32_t realWrong = 0;
  for (unsigned s = 0; s < storms; ++s) {
    for (auto& p : real) p->End();
    real.clear();
    const uint32_t first = next;
    const StormFigures f = Storm(rig, first, pairsEach, 8, 8, true, tally, [&] {
      realOk = realOk && JoinRealPair(rig, static_cast<int>(s), real);
    });
    next += pairsEach;
    settled = Settle(rig, next, 600000) && settled;
    empty = Leftovers(rig, first, next) == 0 && empty;
    realWrong += WrongRealPairs(rig, real);
    afterPrune.push_back(MeasureProcess().privateBytes);
    if (getenv("STRESS_DUMP")) DumpMemory("after pruning");
    Figure("storm %u: %u pairs in %.1f s, peak %+.1f MB, after pruning %+.1f MB (against after Init)", s + 1, pairsEach,
           f.seconds, MbDelta(f.peakPrivate, afterInit), MbDelta(afterPrune.back(), afterInit));
  }
  for (auto& p : real) p->End();
  Figure("answers from 8 threads: %llu, wrong %llu; %u of %u real pairs wrong after their storm", static_cast<unsigned long long>(tally.answers.load()),
         static_cast<unsigned long long>(tally.wrong.load()), realWrong, storms);
  constexpr double kWithin = kPrunedWithinMb, kGrowth = 0.5;
  double worst = 0;
  for (size_t v : afterPrune) worst = std::max(worst, MbDelta(v, afterInit));
  const double growth = afterPrune.size() >= 5 ? MbDelta(afterPrune[4], afterPrune[1]) : 0;
  Figure("after pruning: at most %+.1f MB against after Init (bound %.0f MB); storm 2 to 5: %+.2f MB (bound %.1f MB)", worst,
         kWithin, growth, kGrowth);
  const bool pass = settled && empty && realOk && realWrong == 0 && tally.wrong == 0 && worst <= kWithin && growth <= kGrowth &&
                    rig.module.Plugin()->Uninit() == S_OK;
  return Verdict("storms", pass);
}

int RunLoadCycles(unsigned cycles) {
  const std::wstring folder = PrepareFolder(L"cycles");
  if (folder.empty()) return Verdict("cycles", false, "no folder");
  // Warm-up: the first cycles load what stays loaded by design (the siblings, the system's
  // COM and WMI modules) and settle the heaps; growth is counted from there.
  constexpr unsigned kWarmUp = 5;
  ProcessFigures base{}, first{};
  std::unique_ptr<ProcessDetail> d(new ProcessDetail());
  unsigned failures = 0;
  const int64_t begin = NowMicros();
  for (unsigned c = 0; c < cycles + kWarmUp; ++c) {
    if (c == 0) first = MeasureProcess();
    if (c == kWarmUp) base = MeasureProcess();
    bool ok = false;
    {
      LoadedModule m(folder);
      if (m.Ok() && m.Plugin()->Init(0) == S_OK) {
        const uint32_t self = ::GetCurrentProcessId();
        wchar_t* json = nullptr;
        ok = m.Env()->GetProcessDetail(self, d.get()) == 0 && m.Env()->GetProcessChainJson(self, &json) == 0;
        m.Env()->FreeResult(json);
        ok = m.Plugin()->Uninit() == S_OK && ok;
      }
      ok = m.ReleaseAndUnload() && ok;
    }
    if (!ok && failures++ < 5) printf("  cycle %u failed\n", c);
  }
  const double seconds = (NowMicros() - begin) / 1e6;
  const ProcessFigures end = MeasureProcess();
  Figure("%u cycles of load, Init, queries, Uninit, release, unload in %.1f s (%.0f ms each), %u failed", cycles, seconds,
         seconds * 1000 / (cycles + kWarmUp), failures);
  Figure("before the first cycle: %.1f MB private, %lu handles, %lu threads", Mb(first.privateBytes), first.handles,
         first.threads);
  Figure("after %u warm-up cycles: %.1f MB, %lu handles, %lu threads, lowest free TLS index %lu; after the last: %+.2f MB, "
         "%+ld handles, %+ld threads, TLS index %lu",
         kWarmUp, Mb(base.privateBytes), base.handles, base.threads, base.tlsIndex, MbDelta(end.privateBytes, base.privateBytes),
         static_cast<long>(end.handles) - static_cast<long>(base.handles),
         static_cast<long>(end.threads) - static_cast<long>(base.threads), end.tlsIndex);
  const bool pass = failures == 0 && MbDelta(end.privateBytes, base.privateBytes) <= 1.0 && end.handles <= base.handles &&
                    end.threads <= base.threads && end.tlsIndex <= base.tlsIndex;
  return Verdict("cycles", pass);
}

namespace {

// While the worker is held by a signature service, the callbacks keep queueing and the
// queries keep answering: measured from several threads for `seconds`.
struct BusyFigures {
  Latency deliveries, queries;
  uint64_t refused = 0, wrong = 0;
};

BusyFigures WhileBusy(Rig& rig, uint32_t first, DWORD milliseconds) {
  BusyFigures f;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> refused{0}, wrong{0};
  std::vector<std::unique_ptr<Latency>> lat;
  for (int i = 0; i < 4; ++i) lat.emplace_back(new Latency());
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    std::unique_ptr<ActionRecord> r(new ActionRecord());
    for (uint32_t i = first; !done; ++i) {
      const Expected e = ExpectedOf(i, rig);
      FillStart(*r, e.p, e.path, e.commandLine, kWorkDirectory);
      const int64_t s = NowMicros();
      if (rig.monitor.Deliver(*r) != 1) ++refused;
      lat[0]->Add(NowMicros() - s);
    }
  });
  for (int q = 1; q < 4; ++q) {
    threads.emplace_back([&, q] {
      std::unique_ptr<ProcessDetail> d(new ProcessDetail());
      while (!done) {
        const int64_t s = NowMicros();
        wchar_t* json = nullptr;
        const bool ok = q % 2 ? rig.Env()->GetProcessDetail(rig.hostPid, d.get()) == 0 && d->ProcessUid == rig.hostUid
                              : rig.Env()->GetProcessChainJson(rig.hostPid, &json) == 0;
        rig.Env()->FreeResult(json);
        lat[q]->Add(NowMicros() - s);
        if (!ok) ++wrong;
      }
    });
  }
  ::Sleep(milliseconds);
  done = true;
  for (auto& t : threads) t.join();
  f.deliveries = *lat[0];
  for (int q = 1; q < 4; ++q) f.queries.Merge(*lat[q]);
  f.refused = refused;
  f.wrong = wrong;
  return f;
}

void BusyFigureLines(const BusyFigures& f) {
  LatencyFigures("deliveries while the worker waits", f.deliveries);
  LatencyFigures("queries while the worker waits", f.queries);
  Figure("deliveries not taken: %llu, wrong answers: %llu", static_cast<unsigned long long>(f.refused),
         static_cast<unsigned long long>(f.wrong));
}

// Uninit's own bound: the worker gets 3000 ms, unbinding and teardown a little more.
constexpr double kUninitBoundMs = 3500;

}  // namespace

int RunSlowSignatures() {
  Rig rig(L"slow", L"scripted-certprobe");
  if (!rig.Start(false)) return Verdict("slow", false, "the module did not start");
  std::unique_ptr<ActionRecord> r(new ActionRecord());
  // Ten starts whose image the service takes 2 s each for: 20 s of work queued at once.
  constexpr uint32_t kSlow = 10;
  for (uint32_t i = 0; i < kSlow; ++i) {
    const FakeProcess p = FakeOf(1000000 + i, rig.hostPid);
    FillStart(*r, p, FakePath(i, L"C:\\stress-images\\slow"), L"slow", kWorkDirectory);
    rig.monitor.Deliver(*r);
  }
  const BusyFigures f = WhileBusy(rig, 0, 8000);
  const int64_t s = NowMicros();
  const HRESULT stopped = rig.module.Plugin()->Uninit();
  const double uninitMs = (NowMicros() - s) / 1000.0;
  // A new start after a stop that gave up on its worker: it waits for the old one and runs.
  const HRESULT again = rig.module.Plugin()->Init(0);
  std::unique_ptr<ProcessDetail> d(new ProcessDetail());
  const Expected late = ExpectedOf(2000000, rig);
  FillStart(*r, late.p, late.path, late.commandLine, kWorkDirectory);
  rig.monitor.Deliver(*r);
  const bool served = WaitFor([&] { return rig.Env()->GetProcessDetailByUid(late.p.uid, d.get()) == 0; }, 30000);
  const HRESULT stoppedAgain = rig.module.Plugin()->Uninit();
  BusyFigureLines(f);
  Figure("Uninit while the worker was inside a 2 s call: %.0f ms (bound %.0f ms); Init again: 0x%08lx, its worker served a "
         "new start: %s",
         uninitMs, kUninitBoundMs, static_cast<unsigned long>(again), served ? "yes" : "no");
  const bool pass = f.refused == 0 && f.wrong == 0 && stopped == S_OK && uninitMs <= kUninitBoundMs && again == S_OK &&
                    served && stoppedAgain == S_OK;
  return Verdict("slow", pass);
}

int RunHungSignature() {
  Rig rig(L"hang", L"scripted-certprobe");
  if (!rig.Start(false)) return Verdict("hang", false, "the module did not start");
  std::unique_ptr<ActionRecord> r(new ActionRecord());
  const FakeProcess p = FakeOf(3000000, rig.hostPid);
  FillStart(*r, p, L"C:\\stress-images\\hang\\never.exe", L"never", kWorkDirectory);
  rig.monitor.Deliver(*r);
  auto hung = reinterpret_cast<int(__stdcall*)()>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW((rig.folder + L"\\CertProbe.dll").c_str()), "CertProbeHungCalls")));
  const bool entered = hung && WaitFor([&] { return hung() > 0; }, 10000);
  // With the worker held for good, a burst of 10,000 starts stays queued: what it costs.
  constexpr uint32_t kQueued = 10000, kBatch = 100;
  const size_t beforeBurst = MeasureProcess().privateBytes;
  {
    PageBuffer<ActionRecord> batch(kBatch);
    for (uint32_t i = 0; i < kQueued; i += kBatch) {
      for (uint32_t k = 0; k < kBatch; ++k) {
        const Expected e = ExpectedOf(4000000 + i + k, rig);
        FillStart(batch[k], e.p, e.path, e.commandLine, kWorkDirectory);
      }
      rig.monitor.DeliverBatch(batch.get(), kBatch);
    }
  }
  const size_t afterBurst = MeasureProcess().privateBytes;
  const BusyFigures f = WhileBusy(rig, 0, 5000);
  const int64_t s = NowMicros();
  const HRESULT stopped = rig.module.Plugin()->Uninit();
  const double uninitMs = (NowMicros() - s) / 1000.0;
  // The worker never comes back and keeps its reference on the module, so the host's unload
  // leaves the module mapped under it; the process then ends with the worker inside the
  // service (the runner checks that it ends, and how).
  const bool released = rig.module.ReleaseAndUnload();
  const bool stillMapped = ::GetModuleHandleW((rig.folder + L"\\VexProcessEnv.dll").c_str()) != nullptr;
  Figure("10,000 starts queued behind the stuck worker: %+.1f MB private bytes (bound 20 MB)", MbDelta(afterBurst, beforeBurst));
  BusyFigureLines(f);
  Figure("service entered: %s; Uninit with the worker stuck for good: %.0f ms (bound %.0f ms); after the host's unload the "
         "module stays mapped under the stuck worker: %s",
         entered ? "yes" : "no", uninitMs, kUninitBoundMs, stillMapped ? "yes" : "no");
  const bool pass = entered && f.refused == 0 && f.wrong == 0 && stopped == S_OK && uninitMs <= kUninitBoundMs && released &&
                    stillMapped && MbDelta(afterBurst, beforeBurst) <= 20.0;
  const int code = Verdict("hang", pass);
  fflush(stdout);
  // Out through the process's own end, past the stuck thread.
  ::ExitProcess(code);
}

int RunLifecycleRace(unsigned seconds) {
  Rig rig(L"race");
  if (!rig.Start(false)) return Verdict("race", false, "the module did not start");
  std::atomic<bool> done{false};
  std::atomic<uint64_t> inits{0}, uninits{0}, badResults{0}, answers{0}, wrong{0}, delivered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      while (!done) {
        (rig.module.Plugin()->Init(0) == S_OK ? inits : badResults)++;
        (rig.module.Plugin()->Uninit() == S_OK ? uninits : badResults)++;
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<ActionRecord> r(new ActionRecord());
      for (uint32_t k = 0; !done; ++k) {
        const uint32_t index = t + 4 * k;
        const Expected e = ExpectedOf(index, rig);
        FillStart(*r, e.p, e.path, e.commandLine, kWorkDirectory);
        rig.monitor.Deliver(*r);
        FillExit(*r, e.p.pid, rig.hostPid);
        rig.monitor.Deliver(*r);
        delivered += 2;
      }
    });
  }
  Tally tally;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::unique_ptr<ProcessDetail> d(new ProcessDetail());
      uint32_t state = 12345u + t;
      while (!done) {
        AskAndCheck(rig, NextRandom(state) % 4096, NextRandom(state), *d, tally);
      }
    });
  }
  ::Sleep(seconds * 1000);
  done = true;
  for (auto& t : threads) t.join();
  const HRESULT last = rig.module.Plugin()->Uninit();
  const bool unloaded = rig.module.ReleaseAndUnload();
  Figure("%u s: %llu Init and %llu Uninit from 4 threads (%llu other results), %llu events from 4 threads", seconds,
         static_cast<unsigned long long>(inits.load()), static_cast<unsigned long long>(uninits.load()),
         static_cast<unsigned long long>(badResults.load()), static_cast<unsigned long long>(delivered.load()));
  Figure("answers from 4 threads: %llu, found %llu, wrong %llu; unloaded afterwards: %s",
         static_cast<unsigned long long>(tally.answers.load()), static_cast<unsigned long long>(tally.found.load()),
         static_cast<unsigned long long>(tally.wrong.load()), unloaded ? "yes" : "no");
  const bool pass = badResults == 0 && tally.wrong == 0 && last == S_OK && unloaded && inits > 0;
  return Verdict("race", pass);
}

// The "hold" mode for real process pairs: `hold 2 TAG HOST` starts `hold 1 TAG HOST`, publishes
// its id and sets TAG-ready; both wait for TAG-quit, or for the stress host to end.
int HoldMain(int depth, const std::wstring& tag, uint32_t hostPid) {
  HANDLE quit = ::OpenEventW(SYNCHRONIZE, FALSE, (tag + L"-quit").c_str());
  HANDLE host = ::OpenProcess(SYNCHRONIZE, FALSE, hostPid);
  if (!quit || !host) return 3;
  if (depth == 2) {
    HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD), (tag + L"-pid").c_str());
    auto* slot = mapping ? static_cast<DWORD*>(::MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) : nullptr;
    PROCESS_INFORMATION pi = {};
    if (!slot || !Spawn(L"hold 1 " + tag + L" " + std::to_wstring(hostPid), pi)) return 4;
    *slot = pi.dwProcessId;
    const StartedProcess linkB(pi);
    // B must be past its first moments before anyone reads its times.
    ::Sleep(100);
    const EventHandle ready(::OpenEventW(EVENT_MODIFY_STATE, FALSE, (tag + L"-ready").c_str()));
    if (!ready) return 3;
    ::SetEvent(ready.get());
    // The mapping stays open while this link lives; the host reads it before ending this link.
  }
  const HANDLE either[2] = {quit, host};
  ::WaitForMultipleObjects(2, either, FALSE, INFINITE);
  return 0;
}

}  // namespace stress
