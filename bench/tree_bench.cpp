// Cost of the process tree as the host feels it, in-process under Wine: every figure is printed
// beside its reference from the same run, since the machine is shared and noisy.
//   tree_bench [--short] [SECTION...]   sections: lookups inserts chains fixed threads memory (default all);
//                                       --short: the readers' windows 150 ms instead of 700
// Trees are 8-deep chains over a seam of its own that knows every process it will be asked
// about, so the figures are the tree's and not the system's.
#include <windows.h>

#include <stdio.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_seam.h"
#include "bench/goal_line.h"
#include "engine/process_env_library.h"
#include "module/process_env_queries.h"
#include "support/size_class_heap.h"
#include "support/system_seam.h"
#include "tests/reference/record_forms.h"

// --- heap accounting: every operator new of the program, the engine's included --------------
namespace {
// Off except while BytesPerRecord fills its tree. A block allocated while this is off but freed
// while it is on would be subtracted without ever having been added, so whatever should stay out
// of the figure must neither grow nor be freed in between.
std::atomic<bool> g_counting{false};
std::atomic<long long> g_heapBytes{0};
std::atomic<long long> g_servedBytes{0};  // the same blocks as the module's own heap serves them

// Live bytes: what is allocated and not yet freed while counting is on.
void* CountedNew(size_t bytes) {
  // malloc may return null for zero bytes, which the next line would take for exhaustion, so an
  // empty request asks for one byte.
  void* p = malloc(bytes ? bytes : 1);
  if (!p) throw std::bad_alloc();
  if (g_counting.load(std::memory_order_relaxed)) {
    // The size comes from the heap block itself, not from the request, so CountedFree can subtract
    // the same amount with nothing but the pointer in hand.
    g_heapBytes.fetch_add(static_cast<long long>(_msize(p)));
    g_servedBytes.fetch_add(static_cast<long long>(vex::SizeClassHeap::Footprint(_msize(p))));
  }
  return p;
}
void CountedFree(void* p) {
  if (!p) return;
  if (g_counting.load(std::memory_order_relaxed)) {
    g_heapBytes.fetch_sub(static_cast<long long>(_msize(p)));
    g_servedBytes.fetch_sub(static_cast<long long>(vex::SizeClassHeap::Footprint(_msize(p))));
  }
  free(p);
}
}  // namespace

void* operator new(size_t bytes) { return CountedNew(bytes); }
void* operator new[](size_t bytes) { return CountedNew(bytes); }
// The nothrow forms must return null instead of letting bad_alloc escape, since an exception
// leaving a noexcept function ends the program.
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(bytes);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return CountedNew(bytes);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { CountedFree(p); }
void operator delete[](void* p) noexcept { CountedFree(p); }
// The sized forms ignore the size they are given: CountedFree asks the heap for it.
void operator delete(void* p, size_t) noexcept { CountedFree(p); }
void operator delete[](void* p, size_t) noexcept { CountedFree(p); }

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kSecond = 10000000ull;
constexpr uint64_t kNow = kBenchNow;
constexpr uint32_t kFirstPid = 1000;
// The seam knows pids below 4 * kMaxPids: the trees' own and, 800,000 above the last of them,
// the records the latency run inserts under its readers.
constexpr uint32_t kMaxPids = 260000;
constexpr int kDepth = 8;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

using bench::GoalLine;

// Blocks for the host as they came before the kept ones: malloc'd and zero-filled whole, for
// references measured in the same run. Kept blocks return when it goes.
struct PlainBlocks {
  PlainBlocks() : previous(SetQueryBlockAllocator([](size_t n) { return malloc(n); })) {}
  ~PlainBlocks() { SetQueryBlockAllocator(previous); }
  QueryBlockAllocator previous;
};


BenchSeam* g_seam = nullptr;

struct Texts {
  size_t path = 60;
  size_t commandLine = 200;
};

// Gives exactly `length` characters: stem, pid and a backslash, then filler that varies with
// position and pid, cut off if the front is already too long. For the path stem and pid 1000 the
// front is 29 characters, and the first filler is (29 * 7 + 1000) % 26 = 7, an 'h'.
std::wstring Text(const wchar_t* stem, uint32_t pid, size_t length) {
  std::wstring t = stem + std::to_wstring(pid) + L"\\";
  while (t.size() < length) t += static_cast<wchar_t>(L'a' + (t.size() * 7 + pid) % 26);
  t.resize(length);
  t.shrink_to_fit();  // as exact as the event's texts
  return t;
}

// One record as record assembly leaves it, before Insert.
ProcessItem* MakeRecord(CZuProcessEnvLibrary& engine, uint32_t pid, uint32_t parent, uint64_t creation,
                        const Texts& texts) {
  // The seam must know the process before Insert runs, because the engine gets its process times
  // and parent ids from there.
  g_seam->Set(pid, parent, creation);
  ProcessItem* item = engine.AllocateItem();
  item->ProcessId = pid;
  item->ParentProcessId = parent;
  // Within a chain the parent was created exactly one second earlier, so the parent uid computed
  // here equals the uid the parent's own record got. Pid 1004 created at T + 1 s under pid 1000
  // gets 1000 ^ T, which is the uid of 1000. Callers that pick any other parent do not get this
  // match.
  item->ProcessUid = pid ^ creation;
  item->ParentProcessUid = parent ^ (creation - kSecond);
  item->ProcessPath = Text(L"C:\\Program Files\\Vendor\\", pid, texts.path);
  item->ProcessCommandLine = Text(L"\"C:\\Program Files\\Vendor\\app.exe\" --job ", pid, texts.commandLine);
  item->ProcessWorkDirectory = L"C:\\Users\\service\\AppData\\Local\\Temp";
  item->ProcessSignName = L"Example Software Corporation";
  item->ProcessHash = L"0123456789abcdef0123456789abcdef";
  item->ProcessFileSize = 123456;
  item->ProcessImpHash = L"fedcba9876543210fedcba9876543210";
  item->ProcessFileCreationTime = L"2024-01-02 03:04:05";
  item->ProcessFileChangeTime = L"2024-02-03 04:05:06";
  item->ProcessCreationTime = L"2024-10-11 12:13:14";
  return item;
}

// A tree of `records` records in 8-deep chains; every chain's leaf is remembered.
struct Tree {
  std::unique_ptr<CZuProcessEnvLibrary> engine{new CZuProcessEnvLibrary()};
  // The leaf vectors hold only the ends of full chains, so a chain query on them walks all eight
  // records. The other three run in parallel: the same index is the same record in each.
  std::vector<uint64_t> leafUids;
  std::vector<uint32_t> leafPids;
  std::vector<uint64_t> uids;
  std::vector<uint32_t> pids;
  std::vector<uint32_t> parents;
  // Zero means no record has been added yet; AddChains then starts at its pidBase, and later calls
  // carry on from here.
  uint32_t nextPid = 0;
  // Starts 100000 seconds before the seam's clock and moves one second per record, so even 20000
  // records end 80000 seconds in the past and none is created in the future.
  uint64_t nextCreation = kNow - 100000 * kSecond;
};

void AddChains(Tree& tree, uint32_t pidBase, size_t records, const Texts& texts) {
  if (tree.nextPid == 0) tree.nextPid = pidBase;
  // With 100 records this makes twelve full chains and one of four. The short chain enters uids,
  // pids and parents but yields no leaf, since its last record has depth index 3 and not 7.
  for (size_t done = 0; done < records;) {
    uint32_t parent = 4;
    for (int d = 0; d < kDepth && done < records; ++d, ++done) {
      const uint32_t pid = tree.nextPid;
      tree.nextPid += 4;
      const uint64_t creation = tree.nextCreation;
      tree.nextCreation += kSecond;
      ProcessItem* item = MakeRecord(*tree.engine, pid, parent, creation, texts);
      // A successful Insert takes the record over. A refused one still belongs to the caller and
      // has to go back to the engine that allocated it.
      if (!tree.engine->Insert(item)) tree.engine->ReleaseItem(item);
      tree.uids.push_back(pid ^ creation);
      tree.pids.push_back(pid);
      tree.parents.push_back(parent);
      if (d == kDepth - 1) {
        tree.leafUids.push_back(pid ^ creation);
        tree.leafPids.push_back(pid);
      }
      parent = pid;
    }
  }
}

// p50 of `samples` timings of `batch` calls each, in microseconds per call.
template <typename F>
double P50(int samples, int batch, F&& call) {
  // Timing a batch and dividing keeps the cost and the resolution of the clock small against one
  // call. The call gets a running index, so with a batch of 8 sample 3 covers 24 to 31 and
  // successive calls take different keys.
  std::vector<double> t(static_cast<size_t>(samples));
  for (int s = 0; s < samples; ++s) {
    const auto begin = Clock::now();
    for (int b = 0; b < batch; ++b) call(s * batch + b);
    t[static_cast<size_t>(s)] = Micros(Clock::now() - begin) / batch;
  }
  // Only the middle element has to be in its place, so a partial sort is enough. For 2000 samples
  // that is index 1000, the upper of the two middle ones.
  std::nth_element(t.begin(), t.begin() + samples / 2, t.end());
  return t[static_cast<size_t>(samples / 2)];
}

// One chain query whose block goes straight back.
template <typename Out, typename Query, typename Key>
void AskChain(Query query, CZuProcessEnvLibrary& engine, Key key) {
  // The query allocates the result and the caller owns it. Freeing it is part of the measured
  // call, as a host pays for both.
  Out* out = nullptr;
  query(engine, key, &out);
  QueryFreeResult(out);
}

// Microseconds per call. KeepLowest walks this struct as a plain run of doubles starting at
// detailByUid, so that field must stay first and nothing but doubles may be added.
struct QueryCosts {
  double detailByUid, findUid, detailByPid, detailAtTime, listByUid, jsonByUid, listByPid, jsonByPid;
};

QueryCosts MeasureQueries(Tree& tree) {
  CZuProcessEnvLibrary& e = *tree.engine;
  // A fixed seed gives a tree the same keys in every round, so the rounds differ only by the
  // machine's noise. The keys are drawn beforehand to keep the generator out of the timings; 2000
  // samples of 8 calls go through the 4096 picks almost four times.
  std::mt19937 rng(7);
  const size_t n = tree.uids.size();
  std::vector<size_t> any(4096), leaf(4096);
  for (auto& i : any) i = rng() % n;
  for (auto& i : leaf) i = rng() % tree.leafUids.size();
  std::unique_ptr<ProcessDetail> detail(new ProcessDetail);
  QueryCosts c{};
  auto at = [&](const std::vector<size_t>& v, int i) { return v[static_cast<size_t>(i) % v.size()]; };
  c.detailByUid = P50(2000, 8, [&](int i) { QueryGetProcessDetailByUid(e, tree.uids[at(any, i)], detail.get()); });
  c.findUid = P50(2000, 8, [&](int i) {
    uint64_t uid = 0;
    const size_t k = at(any, i);
    QueryFindProcessUid(e, tree.pids[k], tree.parents[k], &uid);
  });
  c.detailByPid = P50(2000, 8, [&](int i) { QueryGetProcessDetail(e, tree.pids[at(any, i)], detail.get()); });
  c.detailAtTime = P50(2000, 8, [&](int i) {
    // One second before the seam's present lies after every creation time in the tree, so the time
    // asked about is one at which the chosen process had already started.
    QueryGetProcessDetailAtTime(e, tree.pids[at(any, i)], kNow - kSecond, detail.get());
  });
  c.listByUid = P50(2000, 2, [&](int i) {
    AskChain<ProcessEntryList>(QueryGetProcessChainListByUid, e, tree.leafUids[at(leaf, i)]);
  });
  c.jsonByUid = P50(2000, 2, [&](int i) { AskChain<wchar_t>(QueryGetProcessChainJsonByUid, e, tree.leafUids[at(leaf, i)]); });
  c.listByPid = P50(2000, 2, [&](int i) { AskChain<ProcessEntryList>(QueryGetProcessChainList, e, tree.leafPids[at(leaf, i)]); });
  c.jsonByPid = P50(2000, 2, [&](int i) { AskChain<wchar_t>(QueryGetProcessChainJson, e, tree.leafPids[at(leaf, i)]); });
  return c;
}

// The lowest of each figure over rounds that visit every tree in turn, so a noisy moment of
// the machine does not land on one tree size only.
constexpr int kRounds = 5;
int g_readerWindowMs = 700;  // each reader figure's window

void KeepLowest(QueryCosts& best, const QueryCosts& c, bool first) {
  double* b = &best.detailByUid;
  const double* v = &c.detailByUid;
  // The first round overwrites, because the costs start at zero and no minimum would ever rise
  // above that.
  for (size_t i = 0; i < sizeof(QueryCosts) / sizeof(double); ++i) b[i] = first ? v[i] : std::min(b[i], v[i]);
}

// FindItem through the indexes against the plain list walk, in the largest tree.
void IndexAgainstWalk(Tree& tree) {
  CZuProcessEnvLibrary& e = *tree.engine;
  std::mt19937 rng(3);
  std::vector<size_t> any(4096);
  for (auto& i : any) i = rng() % tree.uids.size();
  double indexed = 1e9, walked = 1e9;
  for (int r = 0; r < kRounds; ++r) {
    ProcessItem key;
    auto find = [&](bool walk) {
      return P50(400, 4, [&](int i) {
        key.ProcessUid = tree.uids[any[static_cast<size_t>(i) % any.size()]];
        volatile const ProcessItem* found =
            walk ? WalkItem(e, CZuProcessEnvLibrary::Rule::MatchUid, key) : e.FindItem(CZuProcessEnvLibrary::Rule::MatchUid, key);
        (void)found;
      });
    };
    indexed = std::min(indexed, find(false));
    walked = std::min(walked, find(true));
  }
  printf("   FindItem by key at N=%zu: indexed %.3f us, list walk %.2f us (walk / indexed %.0f)\n", tree.uids.size(),
         indexed, walked, walked / indexed);
}

void Lookups() {
  const size_t sizes[] = {100, 1000, 20000};
  Tree trees[3];
  // All three trees start from the same pid and time and have the same depth, so a pid they share
  // has one parent and one creation time in all of them. That lets a single seam answer for the
  // three at once.
  for (int s = 0; s < 3; ++s) AddChains(trees[s], kFirstPid, sizes[s], Texts{});
  QueryCosts costs[3];
  for (int r = 0; r < kRounds; ++r)
    for (int s = 0; s < 3; ++s) KeepLowest(costs[s], MeasureQueries(trees[s]), r == 0);
  struct Row {
    const char* name;
    double QueryCosts::*field;
  };
  const Row rows[] = {
      {"GetProcessDetailByUid", &QueryCosts::detailByUid},   {"FindProcessUid", &QueryCosts::findUid},
      {"GetProcessDetail", &QueryCosts::detailByPid},        {"GetProcessDetailAtTime", &QueryCosts::detailAtTime},
      {"GetProcessChainListByUid", &QueryCosts::listByUid},  {"GetProcessChainJsonByUid", &QueryCosts::jsonByUid},
      {"GetProcessChainList (by pid)", &QueryCosts::listByPid}, {"GetProcessChainJson (by pid)", &QueryCosts::jsonByPid},
  };
  printf("-- lookups, p50 per call (us) at N records; ratio = N 20000 / N 100 (goal <= 2.0)\n");
  printf("   %-30s %9s %9s %9s %7s\n", "query", "N=100", "N=1000", "N=20000", "ratio");
  for (const Row& r : rows) {
    // Ratios compare the lowest p50 of each tree size: 1.5 us at 100 records and 2.4 us at 20000
    // print as 1.60.
    const double a = costs[0].*r.field, b = costs[1].*r.field, c = costs[2].*r.field;
    printf("   %-30s %9.2f %9.2f %9.2f %7.2f\n", r.name, a, b, c, c / a);
  }
  IndexAgainstWalk(trees[2]);
  // What the chain by id asks the system before it takes the lock, on a real process.
  vex::SystemSeam* bench = vex::SetSeam(nullptr);
  // The bench's own process stands in here, since the made-up pids are unknown to the real system.
  const DWORD self = ::GetCurrentProcessId();
  const double parentId = P50(500, 4, [&](int) { ZuGetParentProcessId(self); });
  // The bench seam has to be back before the next section, whose pids only it can answer for.
  vex::SetSeam(bench);
  printf("   the system's parent id for the chain by pid (ZuGetParentProcessId on a live process): %.2f us\n",
         parentId);
}

// Insertion of one start event's record: allocation, the texts record assembly fills, and
// Insert (duplicate check, parent search, linking), each timed alone.
void InsertBatch(Tree& tree, int count, std::vector<double>& times) {
  CZuProcessEnvLibrary& e = *tree.engine;
  std::mt19937 rng(static_cast<unsigned>(tree.nextPid));
  for (int i = 0; i < count; ++i) {
    const uint32_t pid = tree.nextPid;
    tree.nextPid += 4;
    // New records are not added to tree.pids, so parents are always drawn from the original
    // chains. The seed is the next pid, which gives each batch its own choice of parents.
    const uint32_t parent = tree.pids[rng() % tree.pids.size()];
    const uint64_t creation = tree.nextCreation;
    tree.nextCreation += kSecond;
    // Set before the clock starts, although MakeRecord sets the same values again: the first touch
    // of the slot's memory then stays out of the timing.
    g_seam->Set(pid, parent, creation);
    const auto begin = Clock::now();
    ProcessItem* item = MakeRecord(e, pid, parent, creation, Texts{});
    if (!e.Insert(item)) e.ReleaseItem(item);
    // One figure per record, covering allocation, texts and Insert together.
    times.push_back(Micros(Clock::now() - begin));
  }
}

double Median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void Inserts() {
  Tree small, large;
  AddChains(small, kFirstPid, 1000, Texts{});
  AddChains(large, kFirstPid, 19000, Texts{});
  std::vector<double> ts, tl;
  // Ten batches of 100 take the trees from 1000 to 2000 and from 19000 to 20000 records.
  // Alternating between them lets a slow moment of the machine fall on both sizes.
  for (int r = 0; r < 10; ++r) {
    InsertBatch(small, 100, ts);
    InsertBatch(large, 100, tl);
  }
  const double a = Median(ts), b = Median(tl);
  printf("-- start event's record into the tree (assembly texts + Insert), p50 of 1000 each\n");
  printf("   N=1000..2000 %.2f us, N=19000..20000 %.2f us, ratio %.2f (goal <= 1.2)\n", a, b, b / a);
}

void Chains() {
  Tree tree;
  AddChains(tree, kFirstPid, 800, Texts{});
  CZuProcessEnvLibrary& e = *tree.engine;
  auto leaf = [&](int i) { return tree.leafUids[static_cast<size_t>(i) % tree.leafUids.size()]; };
  const double list = P50(2000, 4, [&](int i) { AskChain<ProcessEntryList>(QueryGetProcessChainListByUid, e, leaf(i)); });
  const double json = P50(2000, 4, [&](int i) { AskChain<wchar_t>(QueryGetProcessChainJsonByUid, e, leaf(i)); });
  // What bounds the fixed records: the host's block of 8 + 8 x 12320 bytes is zeroed whole.
  const size_t blockBytes = 8 + kDepth * sizeof(ProcessEntry);
  std::unique_ptr<char[]> block(new char[blockBytes]);
  // Called through volatile pointers, so the compiler cannot recognise memset and malloc and drop
  // work whose result nobody reads.
  void* (*volatile zero)(void*, int, size_t) = memset;
  const double zeroing = P50(2000, 4, [&](int) { zero(block.get(), 0, blockBytes); });
  void* (*volatile allocate)(size_t) = malloc;
  const double fresh = P50(2000, 4, [&](int) {
    void* b = allocate(blockBytes);
    zero(b, 0, blockBytes);
    QueryFreeResult(b);
  });
  // A single FlatChain serves all calls and is cleared before each one. This measures the engine's
  // copy alone, without building the host's block from it.
  FlatChain flat(TextSet::Own);
  const double copy = P50(2000, 4, [&](int i) {
    flat.Clear();
    e.GetProcessChainByUid(tree.leafUids[static_cast<size_t>(i) % tree.leafUids.size()], flat);
  });
  printf("-- 8-deep chain of 60-char paths and 200-char command lines, p50 (us)\n");
  printf("   fixed records %.2f (goal <= 10), JSON %.2f, JSON / fixed records %.2f (goal <= 2.0)\n", list, json,
         json / list);
  printf("   of which: copying the chain under the lock %.2f; the %zu-byte block: zeroing alone %.2f, allocated, "
         "zeroed and freed %.2f\n",
         copy, blockBytes, zeroing, fresh);
}

// The 8-deep chain as fixed records by key at each tree size, with the kept blocks and, as the
// reference, with plain blocks; lowest p50 over rounds that visit every tree in turn.
void FixedRecords() {
  const size_t sizes[] = {100, 1000, 5000, 20000};
  constexpr size_t kSizes = sizeof(sizes) / sizeof(sizes[0]);
  Tree trees[kSizes];
  for (size_t s = 0; s < kSizes; ++s) AddChains(trees[s], kFirstPid, sizes[s], Texts{});
  double kept[kSizes], plain[kSizes];
  for (int r = 0; r < kRounds; ++r) {
    for (size_t s = 0; s < kSizes; ++s) {
      Tree& tree = trees[s];
      CZuProcessEnvLibrary& e = *tree.engine;
      std::mt19937 rng(static_cast<unsigned>(r * 31 + s));
      std::vector<uint64_t> leaves(4096);
      for (auto& l : leaves) l = tree.leafUids[rng() % tree.leafUids.size()];
      auto ask = [&](int i) {
        AskChain<ProcessEntryList>(QueryGetProcessChainListByUid, e, leaves[static_cast<size_t>(i) % leaves.size()]);
      };
      const double k = P50(2000, 2, ask);
      double p;
      {
        PlainBlocks plainBlocks;
        p = P50(2000, 2, ask);
      }
      kept[s] = r == 0 ? k : std::min(kept[s], k);
      plain[s] = r == 0 ? p : std::min(plain[s], p);
    }
  }
  printf("-- 8-deep chain as fixed records by key, p50 (us); reference: the same with plain blocks\n");
  for (size_t s = 0; s < kSizes; ++s) {
    printf("   N=%-6zu kept blocks %6.2f, plain blocks %6.2f\n", sizes[s], kept[s], plain[s]);
    char name[96], now[32], reference[96];
    snprintf(name, sizeof name, "chain as fixed records by key, 8 deep, %zu records", sizes[s]);
    snprintf(now, sizeof now, "%.2f us", kept[s]);
    snprintf(reference, sizeof reference, "plain zero-filled blocks from the C runtime heap %.2f us", plain[s]);
    GoalLine(name, now, reference, "<= 10 us", kept[s] <= 10.0);
  }
}

// Queries per second of `readers` threads for `ms` milliseconds while a writer inserts about
// 1000 records a second.
template <typename Query>
double Throughput(Tree& tree, int readers, int ms, Query&& query) {
  std::atomic<bool> stop{false};
  std::atomic<long long> total{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      // Each reader has its own generator and counter, and adds to the shared total only once at
      // the end. A common counter in the loop would make the threads wait for each other and hide
      // what the tree costs.
      std::mt19937 rng(static_cast<unsigned>(r + 1));
      long long count = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (int k = 0; k < 16; ++k) query(rng);
        count += 16;
      }
      total.fetch_add(count);
    });
  }
  std::thread writer([&] {
    CZuProcessEnvLibrary& e = *tree.engine;
    uint32_t pid = tree.nextPid + 400000;
    const auto begin = Clock::now();
    int inserted = 0;
    while (!stop.load()) {
      // Record n is due n milliseconds after the start. The schedule hangs on the start and not on
      // the previous record, so after a sleep that took 15 ms the writer catches up on all that
      // fell due meanwhile, and the average rate holds.
      const auto due = begin + std::chrono::milliseconds(inserted);
      if (Clock::now() < due) {
        ::Sleep(1);
        continue;
      }
      const uint32_t parent = tree.pids[static_cast<size_t>(inserted) % tree.pids.size()];
      ProcessItem* item = MakeRecord(e, pid, parent, kNow - kSecond, Texts{});
      if (!e.Insert(item)) e.ReleaseItem(item);
      pid += 4;
      ++inserted;
    }
  });
  const auto begin = Clock::now();
  ::Sleep(static_cast<DWORD>(ms));
  stop = true;
  for (auto& t : threads) t.join();
  writer.join();
  // The time is read after the joins, so queries that finished after the stop are divided by the
  // time they needed as well.
  return total.load() / std::chrono::duration<double>(Clock::now() - begin).count();
}

void Threads() {
  Tree tree;
  AddChains(tree, kFirstPid, 5000, Texts{});
  CZuProcessEnvLibrary& e = *tree.engine;
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const double goal = cores >= 8 ? 6.0 : 0.75 * cores;
  auto listByUid = [&](std::mt19937& rng) {
    AskChain<ProcessEntryList>(QueryGetProcessChainListByUid, e, tree.leafUids[rng() % tree.leafUids.size()]);
  };
  auto jsonByUid = [&](std::mt19937& rng) {
    AskChain<wchar_t>(QueryGetProcessChainJsonByUid, e, tree.leafUids[rng() % tree.leafUids.size()]);
  };
  auto detailByUid = [&](std::mt19937& rng) {
    ProcessDetail d;
    QueryGetProcessDetailByUid(e, tree.uids[rng() % tree.uids.size()], &d);
  };
  auto listByPid = [&](std::mt19937& rng) {
    AskChain<ProcessEntryList>(QueryGetProcessChainList, e, tree.leafPids[rng() % tree.leafPids.size()]);
  };
  auto jsonByPid = [&](std::mt19937& rng) {
    AskChain<wchar_t>(QueryGetProcessChainJson, e, tree.leafPids[rng() % tree.leafPids.size()]);
  };
  printf("-- readers with a writer inserting 1000 records/s; %u cores; goal 8 readers >= %.2fx one\n", cores, goal);
  struct Scaling {
    double one, eight;
    double Ratio() const { return eight / one; }
  };
  auto row = [&](const char* name, auto&& query) {
    const double one = Throughput(tree, 1, g_readerWindowMs, query);
    const double eight = Throughput(tree, 8, g_readerWindowMs, query);
    printf("   %-28s 1 reader %9.0f/s, 8 readers %9.0f/s, ratio %.2f\n", name, one, eight, eight / one);
    return Scaling{one, eight};
  };
  // The host's block alone, as the list of an 8-deep chain needs it: allocated from the C
  // runtime heap, zeroed, freed.
  auto blockOnly = [&](std::mt19937&) {
    const size_t bytes = 8 + kDepth * sizeof(ProcessEntry);
    void* block = malloc(bytes);
    memset(block, 0, bytes);
    QueryFreeResult(block);
  };
  auto findUid = [&](std::mt19937& rng) {
    uint64_t uid = 0;
    const size_t k = rng() % tree.pids.size();
    QueryFindProcessUid(e, tree.pids[k], tree.parents[k], &uid);
  };
  // What the machine gives 8 threads at this moment: work that shares nothing.
  auto spin = [](std::mt19937& rng) {
    volatile unsigned sink = 0;
    for (int k = 0; k < 200; ++k) sink = sink + rng();
  };
  const Scaling free = row("(no shared state at all)", spin);
  row("FindProcessUid", findUid);
  const Scaling list = row("GetProcessChainListByUid", listByUid);
  row("  its 98 KB block alone", blockOnly);
  const Scaling json = row("GetProcessChainJsonByUid", jsonByUid);
  const Scaling detail = row("GetProcessDetailByUid", detailByUid);
  row("GetProcessChainList (by pid)", listByPid);
  const Scaling jsonPid = row("GetProcessChainJson (by pid)", jsonByPid);
  Scaling plainJson{}, plainList{};
  {
    PlainBlocks plain;
    plainJson = row("  JSON by key, plain blocks", jsonByUid);
    plainList = row("  list by key, plain blocks", listByUid);
  }
  auto goalLine = [&](const char* name, const Scaling& s, const char* plainText) {
    char now[64], reference[200];
    snprintf(now, sizeof now, "%.2fx", s.Ratio());
    snprintf(reference, sizeof reference, "1 reader %.0f/s, 8 readers %.0f/s%s; unshared work %.2fx", s.one, s.eight,
             plainText, free.Ratio());
    char goalText[32];
    snprintf(goalText, sizeof goalText, ">= %.1fx", goal);
    GoalLine(name, now, reference, goalText, s.Ratio() >= goal);
    // Against what the machine gives 8 threads of work that shares nothing, at the same moment.
    char bound[240];
    const char* what = free.Ratio() < goal              ? "the machine: work that shares nothing stays below the goal here"
                       : s.Ratio() >= 0.9 * free.Ratio() ? "the machine: the query scales as work that shares nothing does"
                                                         : "the query's own steps: it scales less than work that shares nothing";
    snprintf(bound, sizeof bound, "%s; unshared work %.2fx on %u cores, the query %.2fx (%.0f%% of it)", what,
             free.Ratio(), cores, s.Ratio(), 100 * s.Ratio() / free.Ratio());
    bench::BoundLine(name, bound);
  };
  char plainJsonText[96];
  snprintf(plainJsonText, sizeof plainJsonText, "; plain blocks %.2fx", plainJson.Ratio());
  goalLine("8 readers against 1, chain JSON by key (5,000 records)", json, plainJsonText);
  goalLine("8 readers against 1, chain JSON by pid (5,000 records)", jsonPid, "");
  goalLine("8 readers against 1, detail by key (5,000 records)", detail, "");
  printf("   list by key: kept blocks %.2fx, plain blocks %.2fx\n", list.Ratio(), plainList.Ratio());

  // An event's record made visible while 8 readers saturate the tree: Insert takes the lock,
  // and once it returns every query finds the record.
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 8; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(static_cast<unsigned>(r + 100));
      while (!stop.load(std::memory_order_relaxed)) listByUid(rng);
    });
  }
  std::vector<double> latency;
  uint32_t pid = tree.nextPid + 800000;
  for (int i = 0; i < 300; ++i) {
    ::Sleep(2);
    ProcessItem* item = MakeRecord(e, pid, tree.pids[static_cast<size_t>(i) % tree.pids.size()], kNow - kSecond, Texts{});
    const auto begin = Clock::now();
    if (!e.Insert(item)) e.ReleaseItem(item);
    latency.push_back(Micros(Clock::now() - begin) / 1000.0);
    pid += 4;
  }
  stop = true;
  for (auto& t : readers) t.join();
  std::sort(latency.begin(), latency.end());
  const double solo = [&] {
    ProcessItem* item = MakeRecord(e, pid, tree.pids[0], kNow - kSecond, Texts{});
    const auto begin = Clock::now();
    if (!e.Insert(item)) e.ReleaseItem(item);
    return Micros(Clock::now() - begin) / 1000.0;
  }();
  printf("   event visible under 8 saturating readers: p50 %.3f ms, p99 %.3f ms (goal p99 <= 20); no readers %.3f ms\n",
         latency[latency.size() / 2], latency[latency.size() * 99 / 100], solo);
}

struct PerRecord {
  double heap, served;
};

// Heap bytes per record with a 260-character path and a 500-character command line, in
// 8-deep chains (every child links to its parent): as requested, and as the module's heap
// serves the same requests.
PerRecord BytesPerRecord(size_t records) {
  Tree tree;
  // Reserved before counting starts, so the bench's own bookkeeping never allocates while the
  // records are being counted.
  tree.leafUids.reserve(records);
  tree.leafPids.reserve(records);
  tree.uids.reserve(records);
  tree.pids.reserve(records);
  tree.parents.reserve(records);
  g_heapBytes = 0;
  g_servedBytes = 0;
  g_counting = true;
  // Temporary strings are both allocated and freed while counting is on and cancel out. What
  // remains is what the inserted records keep, including anything the engine's indexes take
  // through operator new.
  AddChains(tree, kFirstPid, records, Texts{260, 500});
  g_counting = false;
  return {static_cast<double>(g_heapBytes.load()) / static_cast<double>(records),
          static_cast<double>(g_servedBytes.load()) / static_cast<double>(records)};
}

void Memory() {
  const PerRecord small = BytesPerRecord(1000), large = BytesPerRecord(20000);
  printf("-- heap bytes per record (260-char path, 500-char command line, 8-deep chains)\n");
  // The records themselves come from the module's heap directly, not through operator new.
  printf("   N=1000 %.0f, N=20000 %.0f, plus the record's own %zu bytes (%zu as the module's heap serves them) "
         "(the same at both; committed bytes: record_memory_bench)\n",
         small.heap, large.heap, sizeof(ProcessItem), vex::SizeClassHeap::Footprint(sizeof(ProcessItem)));
  printf("   served by the module's own heap (its sizes): N=1000 %.0f, N=20000 %.0f\n", small.served, large.served);
}

}  // namespace

int main(int argc, char** argv) {
  BenchSeam seam(4 * size_t{kMaxPids});
  g_seam = &seam;
  int first = 1;
  if (argc > 1 && strcmp(argv[1], "--short") == 0) {
    g_readerWindowMs = 150;
    first = 2;
  }
  auto wanted = [&](const char* name) {
    if (argc <= first) return true;
    for (int i = first; i < argc; ++i)
      if (strcmp(argv[i], name) == 0) return true;
    return false;
  };
  if (wanted("lookups")) Lookups();
  if (wanted("inserts")) Inserts();
  if (wanted("chains")) Chains();
  if (wanted("fixed")) FixedRecords();
  if (wanted("threads")) Threads();
  if (wanted("memory")) Memory();
  fflush(stdout);
  // The trees are left to the process's end, as the module's own engine is.
  ExitProcess(0);
}
