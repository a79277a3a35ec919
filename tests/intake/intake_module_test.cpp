// Intake in a module of its own (IntakeHost.dll) and the engine behind it: a worker stuck in a
// sibling call when stop comes, and several monitor threads at once beside host queries.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/stage_paths.h"
#include "engine/engine_fixture.h"
#include "intake_fixture.h"
#include "module/wiring.h"
#include "support/handles.h"
#include "tests/reference/record_forms.h"

namespace {

template <typename Fn>
Fn Export(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
}

using StartFn = int(__stdcall*)(const wchar_t*, const wchar_t*);
using StopFn = int(__stdcall*)();
using OpenWorkerFn = HANDLE(__stdcall*)();
using IsLiveFn = int(__stdcall*)(uint32_t);
using LockFreeFn = int(__stdcall*)(DWORD);
using WaitBlockedFn = int(__stdcall*)(DWORD);
using ReleaseBlockedFn = void(__stdcall*)();

TEST_F(IntakeTest, WorkerStuckInASiblingOutlastsStopAndKeepsItsModuleLoaded) {
  const std::wstring hostPath = StagePath(L"test-hosts\\IntakeHost.dll");
  const std::wstring probePath = StagePath(L"variants\\scripted-certprobe\\CertProbe.dll");
  ModuleReference hostReference(::LoadLibraryW(hostPath.c_str()));
  ASSERT_TRUE(hostReference);
  const HMODULE host = hostReference.get();
  HMODULE probe = ::LoadLibraryW(probePath.c_str());
  ASSERT_NE(probe, nullptr);
  auto start = Export<StartFn>(host, "IntakeHostStart");
  auto stop = Export<StopFn>(host, "IntakeHostStop");
  auto openWorker = Export<OpenWorkerFn>(host, "IntakeHostOpenWorker");
  auto isLive = Export<IsLiveFn>(host, "IntakeHostIsLive");
  auto lockFree = Export<LockFreeFn>(host, "IntakeHostTreeLockFree");
  auto waitBlocked = Export<WaitBlockedFn>(probe, "CertProbeWaitBlocked");
  auto releaseBlocked = Export<ReleaseBlockedFn>(probe, "CertProbeReleaseBlocked");
  ASSERT_TRUE(start && stop && openWorker && isLive && lockFree && waitBlocked && releaseBlocked);

  ASSERT_EQ(start(Actwatch::Get().Path().c_str(), probePath.c_str()), 1);
  ThreadHandle worker(openWorker());
  ASSERT_TRUE(worker);
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(5000, 1, L"C:\\block\\stuck.exe", 1)), 1);
  ASSERT_EQ(waitBlocked(5000), 1) << "the worker is inside GetSignName";
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(5001, 1, L"", 2)), 1);

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stop(), 0);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - before).count();
  EXPECT_GE(waited, 2900);
  EXPECT_LT(waited, 8000);
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 0);
  EXPECT_EQ(lockFree(5000), 1) << "no lock is held while the worker is stuck";
  EXPECT_EQ(isLive(5000), 0);

  // The host lets go of the module; the stuck worker's reference keeps it loaded.
  ASSERT_TRUE(::FreeLibrary(hostReference.release()));
  EXPECT_EQ(::GetModuleHandleW(hostPath.c_str()), host);
  EXPECT_EQ(::WaitForSingleObject(worker.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  releaseBlocked();
  ASSERT_EQ(::WaitForSingleObject(worker.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(::GetModuleHandleW(hostPath.c_str()), nullptr) << "the worker's leaving released the last reference";
}

// The module's worker over an engine of the test's own, counting what it has processed.
class CountingTarget final : public IntakeTarget {
 public:
  CountingTarget(CZuProcessEnvLibrary& engine, LONG expected)
      : inner_(engine), expected_(expected), done_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  void ProcessStart(ActionRecord* record) override {
    inner_.ProcessStart(record);
    if (::InterlockedIncrement(&count_) == expected_) ::SetEvent(done_.get());
  }
  void ProcessExit(uint32_t pid, uint32_t ppid) override { inner_.ProcessExit(pid, ppid); }
  LONG NodeCount() override { return inner_.NodeCount(); }
  void ClearDead(uint32_t interval) override { inner_.ClearDead(interval); }
  bool AwaitAll(DWORD ms) { return ::WaitForSingleObject(done_.get(), ms) == WAIT_OBJECT_0; }

 private:
  EngineIntakeTarget inner_;
  LONG expected_;
  volatile LONG count_ = 0;
  EventHandle done_;
};

TEST_F(IntakeTest, SeveralMonitorThreadsDeliverWhileHostThreadsQuery) {
  constexpr uint32_t kChains = 4, kDepth = 50;
  auto pidOf = [](uint32_t chain, uint32_t i) { return 10000 + chain * 100 + i; };
  for (uint32_t c = 0; c < kChains; ++c)
    for (uint32_t i = 0; i < kDepth; ++i) seam.AddProcess(pidOf(c, i), i ? pidOf(c, i - 1) : 4, ScriptedSeam::Ft(1 + c * 100 + i));

  TestEngine engine;
  CountingTarget counting(engine, kChains * kDepth);
  ASSERT_EQ(ZuStartActionIntakeWith(Actwatch::Get().Path(), counting), 1);

  std::atomic<bool> stopQueries{false};
  std::atomic<int> inconsistent{0}, answered{0};
  std::vector<std::thread> hosts;
  for (int h = 0; h < 2; ++h) {
    hosts.emplace_back([&, h] {
      uint32_t n = 0;
      while (!stopQueries) {
        const uint32_t pid = pidOf(n % kChains, (n * 7 + h) % kDepth);
        ++n;
        ProcessItemArray chain;
        if (GetProcessChain(engine, pid, chain) != 1) continue;
        ++answered;
        if (chain.empty() || chain[0].ProcessId != pid || chain.size() > kDepth) ++inconsistent;
        for (size_t k = 0; k + 1 < chain.size(); ++k)
          if (chain[k].ParentProcessId != chain[k + 1].ProcessId) ++inconsistent;
      }
    });
  }
  std::vector<std::thread> monitors;
  for (uint32_t c = 0; c < kChains; ++c) {
    monitors.emplace_back([&, c] {
      for (uint32_t i = 0; i < kDepth; ++i) {
        const uint32_t pid = pidOf(c, i);
        Actwatch::Get().Deliver(*StartRecord(pid, i ? pidOf(c, i - 1) : 4, L"", pid ^ ScriptedSeam::Ft(1 + c * 100 + i)));
      }
    });
  }
  for (std::thread& t : monitors) t.join();
  const bool all = counting.AwaitAll(20000);
  stopQueries = true;
  for (std::thread& t : hosts) t.join();
  ASSERT_TRUE(all);

  EXPECT_EQ(inconsistent, 0);
  EXPECT_GT(answered, 0);
  EXPECT_EQ(engine.GetNodeCount(), static_cast<LONG>(kChains * kDepth));
  for (uint32_t c = 0; c < kChains; ++c) {
    SCOPED_TRACE(c);
    ProcessItemArray chain;
    ASSERT_EQ(GetProcessChain(engine, pidOf(c, kDepth - 1), chain), 1);
    ASSERT_EQ(chain.size(), kDepth) << "each monitor thread's order is kept";
    for (uint32_t k = 0; k < kDepth; ++k) EXPECT_EQ(chain[k].ProcessId, pidOf(c, kDepth - 1 - k));
  }
  EXPECT_EQ(ZuStopActionIntake(), 1);
}

}  // namespace
