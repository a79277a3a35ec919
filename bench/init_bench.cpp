// The start-up population measured on real processes: this program starts copies of a small
// idle program (idle_child.exe, beside it) under a handful of image names, so the machine runs
// a known number of processes from a few images, then times the two populations Init runs (on
// a fresh engine, nothing kept from an earlier round) against the raw enumeration of the same
// processes. Under Wine.
//   init_bench WORK_FOLDER [CHILDREN] [ROUNDS]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/bench_images.h"
#include "bench/goal_line.h"
#include "engine/process_env_library.h"
#include "module/wiring.h"
#include "probes/common_startup.h"
#include "probes/image_digest_cache.h"
#include "probes/process_enumeration.h"
#include "support/handles.h"

namespace {

constexpr int kImageNames = 10;

// Where the populations spend their time: each of the source's calls, timed as it goes.
double g_spent[4];  // enumeration, image paths, image attributes, redirection switch
template <int K, typename F, typename... A>
auto Timed(F f, A&&... a) {
  const double t = bench::Micros();
  struct Add {
    double t;
    ~Add() { g_spent[K] += bench::Micros() - t; }
  } add{t};
  return f(static_cast<A&&>(a)...);
}
int TimedWmi(std::vector<WmiProcessRow>& rows) { return Timed<0>(ZuSystemPopulationSource().EnumerateWmi, rows); }
uint32_t TimedApi(uint32_t* ids, uint32_t& size) { return Timed<0>(ZuSystemPopulationSource().EnumerateApi, ids, size); }
bool TimedPath(uint32_t pid, std::wstring& text) { return Timed<1>(ZuSystemPopulationSource().ImagePath, pid, text); }
double g_firstSeen = 0;  // of the image attributes: the first record of each image
double g_timedRound = 0;
std::vector<std::wstring> g_seenImages;
std::vector<std::pair<double, std::wstring>> g_firstCosts;
void TimedAttributes(ProcessItem& item) {
  const bool first = std::find(g_seenImages.begin(), g_seenImages.end(), item.ProcessPath) == g_seenImages.end();
  if (first) g_seenImages.push_back(item.ProcessPath.str());
  const double before = g_spent[2];
  Timed<2>(ZuSystemPopulationSource().ImageAttributes, item);
  if (first) {
    g_firstSeen += g_spent[2] - before;
    g_firstCosts.emplace_back(g_spent[2] - before, item.ProcessPath);
  }
}
void* TimedOff() { return Timed<3>(ZuSystemPopulationSource().DisableRedirection); }
void TimedOn(void* saved) { Timed<3>(ZuSystemPopulationSource().RevertRedirection, saved); }

std::wstring OwnPath() {
  wchar_t buffer[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return buffer;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fputs("usage: init_bench WORK_FOLDER [CHILDREN] [ROUNDS]\n", stderr);
    return 2;
  }
  const std::wstring folder = argv[1];
  const int children = argc > 2 ? _wtoi(argv[2]) : 100;
  const int rounds = argc > 3 ? _wtoi(argv[3]) : 5;
  ::CreateDirectoryW(folder.c_str(), nullptr);

  // Copies of the idle program under a few names: the children's images.
  std::wstring self = OwnPath();
  self = self.substr(0, self.rfind(L'\\') + 1) + L"idle_child.exe";
  std::vector<std::wstring> images;
  for (int i = 0; i < kImageNames; ++i) {
    wchar_t name[64];
    swprintf(name, 64, L"\\idle-%02d.exe", i);
    images.push_back(folder + name);
    if (!::CopyFileW(self.c_str(), images.back().c_str(), FALSE)) {
      fprintf(stderr, "init_bench: cannot copy %ls (%lu)\n", self.c_str(), ::GetLastError());
      return 1;
    }
  }
  // The children end with this program however it ends: they belong to a job closed with it.
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  std::vector<ProcessHandle> started;
  for (int i = 0; i < children; ++i) {
    std::wstring command = L"\"" + images[i % kImageNames] + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(images[i % kImageNames].c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &si, &pi)) {
      fprintf(stderr, "init_bench: child %d did not start (%lu)\n", i, ::GetLastError());
      break;
    }
    StartedProcess child(pi);
    if (job) ::AssignProcessToJobObject(job, child.process.get());
    started.push_back(std::move(child.process));
  }
  const auto endChildren = [&] {
    for (ProcessHandle& h : started) {
      ::TerminateProcess(h.get(), 0);
      ::WaitForSingleObject(h.get(), 5000);
      h.reset();
    }
  };
  // Every child past its start-up before the clock runs, and the copies settled: a file
  // changed less than 3 s ago is read again for every process (its times may still move).
  ::Sleep(4000);

  // As Init does first: the version flag (the image-path probe's road), redirection entries, siblings.
  ZuInitilaizeCommon();
  const PopulationSource& source = ZuSystemPopulationSource();
  double bestInit = 1e18, bestReference = 1e18, bestFirst = 1e18, bestSecond = 1e18;
  size_t processes = 0;
  int32_t records = 0;
  for (int r = 0; r < rounds; ++r) {
    double t = bench::Micros();
    std::vector<WmiProcessRow> rows;
    if (!ZuEnumProcessForWmi(rows)) {
      fputs("init_bench: the enumeration failed\n", stderr);
      endChildren();
      return 1;
    }
    bestReference = std::min(bestReference, bench::Micros() - t);
    processes = rows.size();

    ZuImageDigestCache().Clear();
    CZuProcessEnvLibrary* engine = new CZuProcessEnvLibrary;  // left to the process: no teardown to time
    t = bench::Micros();
    engine->EnumInitialize(source);
    const double first = bench::Micros() - t;
    engine->EnumInitialize(source);
    const double both = bench::Micros() - t;
    bestInit = std::min(bestInit, both);
    bestFirst = std::min(bestFirst, first);
    bestSecond = std::min(bestSecond, both - first);
    records = engine->GetNodeCount();
  }
  // One more round through timed calls: what the populations' time is made of.
  {
    PopulationSource timed = source;
    timed.EnumerateWmi = &TimedWmi;
    timed.EnumerateApi = &TimedApi;
    timed.ImagePath = &TimedPath;
    timed.ImageAttributes = &TimedAttributes;
    timed.DisableRedirection = &TimedOff;
    timed.RevertRedirection = &TimedOn;
    ZuImageDigestCache().Clear();
    CZuProcessEnvLibrary* engine = new CZuProcessEnvLibrary;
    const double t = bench::Micros();
    engine->EnumInitialize(timed);
    engine->EnumInitialize(timed);
    const double all = bench::Micros() - t;
    printf("Init's populations, one timed round: %.1f ms, of it enumeration %.1f, image paths %.1f, image attributes "
           "%.1f (%.1f of it the first record of each of %zu images), redirection %.1f, the rest (keys, creation times, insertion) %.1f\n",
           all / 1e3, g_spent[0] / 1e3, g_spent[1] / 1e3, g_spent[2] / 1e3, g_firstSeen / 1e3,
           g_seenImages.size(), g_spent[3] / 1e3,
           (all - g_spent[0] - g_spent[1] - g_spent[2] - g_spent[3]) / 1e3);
    g_timedRound = all;
    std::sort(g_firstCosts.rbegin(), g_firstCosts.rend());
    printf("  the dearest first reads:");
    for (size_t i = 0; i < g_firstCosts.size() && i < 3; ++i) {
      const std::wstring& path = g_firstCosts[i].second;
      printf(" %ls %.1f ms;", path.substr(path.rfind(L'\\') + 1).c_str(), g_firstCosts[i].first / 1e3);
    }
    printf("\n");
  }
  endChildren();

  printf("Init's two populations of %zu processes (%d started here from %d images) against their enumeration "
         "(best of %d): populations %.1f ms (first %.1f, second %.1f), enumeration %.1f ms, ratio %.2f, %d records\n",
         processes, static_cast<int>(started.size()), kImageNames, rounds, bestInit / 1e3, bestFirst / 1e3,
         bestSecond / 1e3, bestReference / 1e3, bestInit / bestReference, static_cast<int>(records));
  char now[64], reference[160];
  snprintf(now, sizeof now, "%.2fx (%.1f ms)", bestInit / bestReference, bestInit / 1e3);
  snprintf(reference, sizeof reference, "the WMI enumeration of the same %zu processes, %.1f ms", processes,
           bestReference / 1e3);
  bench::GoalLine("Init against the raw enumeration of the same processes", now, reference, "<= 3x",
                  bestInit / bestReference <= 3.0);
  // The timed round in units of the reference: what each part costs of the goal's 3.
  const double unit = bestReference;
  const struct {
    const char* name;
    double us;
  } parts[] = {
      {"the two enumerations", g_spent[0]},
      {"the first read of each image", g_firstSeen},
      {"the other records' image attributes", g_spent[2] - g_firstSeen},
      {"the image paths", g_spent[1]},
      {"the rest (keys, creation times, insertion)", g_timedRound - g_spent[0] - g_spent[1] - g_spent[2]},
  };
  size_t largest = 0;
  for (size_t i = 1; i < sizeof parts / sizeof parts[0]; ++i)
    if (parts[i].us > parts[largest].us) largest = i;
  char part[128];
  snprintf(part, sizeof part, "; of one timed round (%.2fx, %zu images):", g_timedRound / unit, g_seenImages.size());
  std::string bound = parts[largest].name + std::string(part);
  for (const auto& p : parts) {
    snprintf(part, sizeof part, " %s %.2fx,", p.name, p.us / unit);
    bound += part;
  }
  bound.pop_back();
  bench::BoundLine("Init against the raw enumeration of the same processes", bound.c_str());
  return 0;
}
