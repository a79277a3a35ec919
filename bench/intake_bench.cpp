// Event intake measured in the module: start and exit events of processes running images seen
// before, handed over by the monitor stand-in in batches, through the module's queue and its
// worker into the tree. Events per second from the first hand-over until the worker has taken
// the last one, the deepest the queue got, and that every event arrived. Under Wine.
//   intake_bench ACTWATCH_DLL IMAGE_FOLDER [PAIRS]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/goal_line.h"
#include "engine/process_env_library.h"
#include "intake/action_intake.h"
#include "module/wiring.h"
#include "intake/action_queue.h"
#include "standins/actwatch/actwatch_exports.h"

namespace {

// The engine as the module's worker drives it, counting what arrives.
class CountingTarget final : public IntakeTarget {
 public:
  explicit CountingTarget(CZuProcessEnvLibrary& engine) : inner_(engine) {}
  void ProcessStart(ActionRecord* record) override {
    inner_.ProcessStart(record);
    ::InterlockedIncrement(&starts);
  }
  void ProcessExit(uint32_t pid, uint32_t ppid) override {
    inner_.ProcessExit(pid, ppid);
    ::InterlockedIncrement(&exits);
  }
  LONG NodeCount() override { return inner_.NodeCount(); }
  void ClearDead(uint32_t interval) override { inner_.ClearDead(interval); }

  volatile LONG starts = 0;
  volatile LONG exits = 0;

 private:
  EngineIntakeTarget inner_;
};

void Put(ActionRecord& r, uint32_t code, uint32_t pid, const std::wstring& image) {
  memset(&r, 0, sizeof r);
  r.ActionCode = code;
  r.ProcessId = pid;
  r.ParentProcessId = 4;
  if (code != kActionProcessStart) return;
  r.ProcessUid = (uint64_t{pid} << 32) | 0xA5A5;
  const size_t n = std::min<size_t>(image.size(), kActionImagePathUnits - 1);
  for (size_t i = 0; i < n; ++i) r.ImagePath[i] = static_cast<uint16_t>(image[i]);
}

constexpr uint32_t kBatch = 128;        // records per hand-over
constexpr size_t kHighWater = 1024;     // the injector waits while the queue holds more

// One run of `pairs` start+exit pairs through the module's intake into a new engine: false when
// the intake does not start or an event is lost. Events per second in rate.
bool Run(const wchar_t* monitorPath, ActwatchDeliverBatchFn deliver, const std::vector<std::wstring>& images,
         uint32_t pairs, bool withPaths, double& rate) {
  CZuProcessEnvLibrary engine;
  CountingTarget target(engine);
  if (ZuStartActionIntakeWith(monitorPath, target) != 1) {
    fputs("intake_bench: intake did not start\n", stderr);
    return false;
  }

  // Each batch starts a run of processes and ends those the batch before started, so every
  // exit follows its start and the tree stays near one batch of live records.
  std::vector<ActionRecord> records(kBatch);
  uint32_t nextStart = 0, nextExit = 0, handed = 0;
  size_t deepest = 0;
  const auto handOver = [&](uint32_t n) {
    deepest = std::max(deepest, ZuActionQueue().Size());
    while (ZuActionQueue().Size() > kHighWater) ::Sleep(1);
    const int called = deliver(records.data(), n, sizeof(ActionRecord));
    if (called != static_cast<int>(n)) {
      fprintf(stderr, "intake_bench: %d of %u records reached a callback\n", called, n);
      exit(1);
    }
    handed += n;
    deepest = std::max(deepest, ZuActionQueue().Size());
  };
  // Warm-up: every image seen once.
  for (uint32_t i = 0; i < images.size(); ++i) Put(records[i], kActionProcessStart, 900000 + 4 * i, images[i]);
  handOver(static_cast<uint32_t>(images.size()));
  while (target.starts < static_cast<LONG>(images.size())) ::Sleep(1);
  const LONG startsBefore = target.starts, exitsBefore = target.exits;
  handed = 0;
  deepest = 0;

  const double t = bench::Micros();
  while (nextExit < pairs) {
    uint32_t n = 0;
    while (n < kBatch && nextExit < nextStart) Put(records[n++], kActionProcessExit, 1000000 + 4 * nextExit++, L"");
    while (n < kBatch && nextStart < pairs) {
      Put(records[n++], kActionProcessStart, 1000000 + 4 * nextStart,
          withPaths ? images[nextStart % images.size()] : std::wstring());
      ++nextStart;
    }
    handOver(n);
  }
  const LONG want = static_cast<LONG>(pairs);
  const double deadline = bench::Micros() + 120e6;
  while ((target.starts - startsBefore < want || target.exits - exitsBefore < want) && bench::Micros() < deadline)
    ::Sleep(1);
  const double seconds = (bench::Micros() - t) / 1e6;
  const LONG starts = target.starts - startsBefore, exits = target.exits - exitsBefore;
  ZuStopActionIntake();

  char on[64] = "with empty paths";
  if (withPaths) snprintf(on, sizeof on, "on %zu images seen before", images.size());
  printf("intake, %u start+exit pairs %s, %u records per hand-over: %.0f events/s "
         "(%.2f s), queue at most %zu deep, %ld starts and %ld exits of %u each arrived\n",
         pairs, on, kBatch, (starts + exits) / seconds, seconds, deepest, static_cast<long>(starts),
         static_cast<long>(exits), pairs);
  rate = (starts + exits) / seconds;
  return starts == want && exits == want;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    fputs("usage: intake_bench ACTWATCH_DLL IMAGE_FOLDER [PAIRS]\n", stderr);
    return 2;
  }
  const uint32_t pairs = argc > 3 ? static_cast<uint32_t>(_wtoi(argv[3])) : 10000;
  uint64_t bytes = 0;
  const std::vector<std::wstring> images = bench::Images(argv[2], 20, bytes);
  HMODULE monitor = ::LoadLibraryW(argv[1]);
  auto setLive = monitor ? reinterpret_cast<ActwatchSetLiveSourceFn>(reinterpret_cast<void*>(::GetProcAddress(monitor, "ActwatchSetLiveSource"))) : nullptr;
  auto deliver = monitor ? reinterpret_cast<ActwatchDeliverBatchFn>(reinterpret_cast<void*>(::GetProcAddress(monitor, "ActwatchDeliverBatch"))) : nullptr;
  if (images.empty() || !setLive || !deliver) {
    fprintf(stderr, "intake_bench: no images in %ls, or %ls is not the monitor stand-in\n", argv[2], argv[1]);
    return 1;
  }
  setLive(0);

  // The figure: events with no image path, what the worker and the tree cost by themselves;
  // beside it the same run on images seen before.
  double withoutPaths = 0, withPaths = 0;
  if (!Run(argv[1], deliver, images, pairs, false, withoutPaths) || !Run(argv[1], deliver, images, pairs, true, withPaths))
    return 1;
  char now[64], reference[160];
  snprintf(now, sizeof now, "%.0f/s", withoutPaths);
  snprintf(reference, sizeof reference, "none (the same run on images seen before: %.0f/s)", withPaths);
  bench::GoalLine("start+exit events a second through the worker, empty paths", now, reference, ">= 5,000/s",
                  withoutPaths >= 5000);
  return 0;
}
