// The digests kept per file identity, measured where they pay: record assembly of a start
// event for an image seen before against one for an image read cold, and the population of
// 500 processes from 20 images against enumeration plus one cold read of each image. Both
// sides of each figure run in the same process, interleaved. Under Wine.
//   digest_cache_bench IMAGE_FOLDER [ROUNDS]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/goal_line.h"
#include "digests/digest_service.h"
#include "engine/population.h"
#include "engine/process_env_library.h"
#include "engine/process_item.h"
#include "intake/action_queue.h"
#include "module/wiring.h"
#include "probes/image_attributes.h"
#include "probes/image_digest_cache.h"
#include "probes/record_assembly.h"
#include "siblings/interface_loader.h"
#include "siblings/sibling_names.h"
#include "support/system_seam.h"

namespace {

std::vector<std::wstring> g_images;
constexpr uint32_t kProcesses = 500;
bool g_withPaths = true;

ActionRecord* StartRecord(uint32_t pid, const std::wstring& image) {
  ActionRecord* r = ZuAllocateActionRecord();
  if (!r) abort();
  r->ActionCode = kActionProcessStart;
  r->ProcessId = pid;
  r->ParentProcessId = 4;
  r->ProcessUid = (uint64_t{pid} << 32) | 0x5A5A;
  const size_t n = std::min<size_t>(image.size(), kActionImagePathUnits - 1);
  for (size_t i = 0; i < n; ++i) r->ImagePath[i] = static_cast<uint16_t>(image[i]);
  return r;
}

// 500 processes, each a child of the one before it or of the root, running 20 images in turn.
int Enumerate(std::vector<WmiProcessRow>& rows) {
  rows.clear();
  for (uint32_t i = 0; i < kProcesses; ++i) {
    WmiProcessRow row;
    row.ProcessId = 100000 + 4 * i;
    row.ParentProcessId = i % 8 == 0 ? 4 : 100000 + 4 * (i - 1);
    row.ExecutablePath = g_withPaths ? g_images[i % g_images.size()] : L"";
    row.CommandLine = L"\"" + row.ExecutablePath + L"\" /service";
    rows.push_back(row);
  }
  return 1;
}
uint32_t NoIds(uint32_t*, uint32_t& size) {
  size = 0;
  return 0;
}
bool NoPath(uint32_t, std::wstring&) { return false; }
// The system's image attributes and redirection switch, with the listed processes.
PopulationSource BenchSource() {
  PopulationSource source = ZuSystemPopulationSource();
  source.EnumerateWmi = &Enumerate;
  source.EnumerateApi = &NoIds;
  source.ImagePath = &NoPath;
  return source;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fputs("usage: digest_cache_bench IMAGE_FOLDER [ROUNDS]\n", stderr);
    return 2;
  }
  const int rounds = argc > 2 ? _wtoi(argv[2]) : 5;
  uint64_t bytes = 0;
  g_images = bench::Images(argv[1], 20, bytes);
  if (g_images.size() < 20) {
    fprintf(stderr, "digest_cache_bench: fewer than 20 images of 256 KiB to 4 MiB in %ls\n", argv[1]);
    return 1;
  }

  // 1. Start events: each image once cold (nothing kept), then once seen before.
  std::vector<double> cold, cached;
  CZuProcessEnvLibrary events;
  uint32_t pid = 200000;
  for (int r = 0; r < rounds; ++r) {
    for (const std::wstring& image : g_images) {
      ZuImageDigestCache().Clear();
      double t = bench::Micros();
      OnProcessStart(StartRecord(pid += 4, image), events);
      cold.push_back(bench::Micros() - t);
      t = bench::Micros();
      OnProcessStart(StartRecord(pid += 4, image), events);
      cached.push_back(bench::Micros() - t);
    }
  }
  const double coldMedian = Median(cold), cachedMedian = Median(cached);
  printf("start event, image seen before against read cold (%zu images, %.0f KiB on average; median of %zu): "
         "cached %.0f us, cold %.0f us, ratio %.3f\n",
         g_images.size(), bytes / 1024.0 / g_images.size(), cold.size(), cachedMedian, coldMedian,
         cachedMedian / coldMedian);

  // 1b. The same event for an image seen before against one with no image path, interleaved.
  std::vector<double> seen, bare;
  for (int r = 0; r < rounds; ++r) {
    for (const std::wstring& image : g_images) {
      double t = bench::Micros();
      OnProcessStart(StartRecord(pid += 4, L""), events);
      bare.push_back(bench::Micros() - t);
      t = bench::Micros();
      OnProcessStart(StartRecord(pid += 4, image), events);
      seen.push_back(bench::Micros() - t);
    }
  }
  const double seenMedian = Median(seen), bareMedian = Median(bare);
  printf("start event, image seen before against no image path (median of %zu): seen %.0f us, no path %.0f us, "
         "ratio %.2f\n",
         seen.size(), seenMedian, bareMedian, seenMedian / bareMedian);
  {
    char now[64], reference[96];
    snprintf(now, sizeof now, "%.2fx (%.0f us)", seenMedian / bareMedian, seenMedian);
    snprintf(reference, sizeof reference, "the same event with no image path, %.0f us", bareMedian);
    bench::GoalLine("start event whose image was seen before, against one with no image path", now, reference,
                    "<= 1.5x", seenMedian / bareMedian <= 1.5);
  }

  // 1c. What the steps of a hit cost, each alone (medians of 200): where the time of 1b goes.
  {
    const auto median = [](auto&& step) {
      std::vector<double> v;
      for (int i = 0; i < 200; ++i) {
        const double t = bench::Micros();
        step();
        v.push_back(bench::Micros() - t);
      }
      return Median(v);
    };
    FileIdentity identity;
    const double identityUs = median([&] { ZuReadFileIdentity(g_images[0], identity); });
    const double processUs = median([&] { vex::Seam().QueryProcessTimes(pid + 4); });
    const double rememberedUs = median([] { DigestService(); });
    const std::wstring service = ModuleRelativePath(vex::kDigestServiceModule);
    const double loadUs = median([&] {
      ServiceSlot slot;
      slot.LoadInterface(service);
    });
    printf("a hit's steps (medians of 200): file identity %.0f us, process times of a missing process %.0f us, "
           "digest service remembered missing %.1f us (a load attempt %.0f us)\n",
           identityUs, processUs, rememberedUs, loadUs);
    const double added = seenMedian - bareMedian;
    char bound[320];
    snprintf(bound, sizeof bound,
             "%s; the file identity (an open for attributes, three queries, the close) takes %.0f us alone, against "
             "the %.0f us the image adds to the event (%.0f%%); the event with no path is one look at a missing "
             "process (%.0f us)",
             identityUs >= 0.5 * added ? "the file identity" : "the rest of the hit path", identityUs, added,
             added > 0 ? 100 * identityUs / added : 0.0, processUs);
    bench::BoundLine("start event whose image was seen before, against one with no image path", bound);
  }

  // 2. Init: the population of 500 processes from 20 images, against the same enumeration plus
  // one cold read of each image's attributes.
  const PopulationSource source = BenchSource();
  double bestInit = 1e18, bestReference = 1e18;
  for (int r = 0; r < rounds; ++r) {
    double t = bench::Micros();
    std::vector<WmiProcessRow> rows;
    Enumerate(rows);
    for (const std::wstring& image : g_images) {
      ZuImageDigestCache().Clear();
      ProcessItem item;
      item.ProcessId = 99999;
      item.ProcessPath = image;
      ZuCollectImageAttributes(item);
    }
    bestReference = std::min(bestReference, bench::Micros() - t);

    ZuImageDigestCache().Clear();
    CZuProcessEnvLibrary* engine = new CZuProcessEnvLibrary;  // left to the process: the tree has no teardown to time
    t = bench::Micros();
    engine->EnumInitialize(source);
    bestInit = std::min(bestInit, bench::Micros() - t);
    if (engine->GetNodeCount() != static_cast<int32_t>(kProcesses)) {
      fprintf(stderr, "digest_cache_bench: the population holds %d records, not %u\n", engine->GetNodeCount(), kProcesses);
      return 1;
    }
  }
  // What the population costs without any image: the part the kept digests cannot touch.
  g_withPaths = false;
  double bestBare = 1e18;
  for (int r = 0; r < rounds; ++r) {
    CZuProcessEnvLibrary* engine = new CZuProcessEnvLibrary;
    const double t = bench::Micros();
    engine->EnumInitialize(source);
    bestBare = std::min(bestBare, bench::Micros() - t);
  }
  printf("Init on %u processes from %zu images against enumeration + one read of each image (best of %d): "
         "Init %.1f ms, reference %.1f ms, ratio %.2f; the same Init without image paths %.1f ms\n",
         kProcesses, g_images.size(), rounds, bestInit / 1e3, bestReference / 1e3, bestInit / bestReference,
         bestBare / 1e3);
  return 0;
}
