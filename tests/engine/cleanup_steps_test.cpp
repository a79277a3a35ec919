// The dead-leaf pass asks the system with no tree lock held. With nothing changing meanwhile it
// must answer exactly as the pass that did everything under the exclusive lock (kept here as
// the reference); when the tree changes while the system is asked, it must judge each record as
// it is then, and leave alone a record that went or that is no longer a leaf.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"

namespace {

constexpr uint32_t kUnknown = vex::kUnknownPid;
constexpr uint64_t kAllOnes = vex::kAllOnes64;
constexpr uint64_t kSecond = ScriptedSeam::kSecond;

// These peeks run between a pass's steps or after it, with no other thread in the engine, so
// they go without the tree lock.
bool InTree(TestEngine& engine, const ProcessItem* item) VEX_NO_THREAD_SAFETY_ANALYSIS {
  bool found = false;
  engine.ForEachItem([&](ProcessItem& i) { found = found || &i == item; });
  return found;
}

// The pass as it ran under the exclusive lock throughout, asking the system record by record.
void ReferencePass(TestEngine& engine, uint32_t intervalSeconds) {
  ExclusiveLockGuard lock(engine);
  const uint64_t threshold = uint64_t{intervalSeconds} * kSecond;
  const uint64_t now = vex::Seam().SystemTimeNow();
  std::vector<ProcessItem*> removals;
  unsigned long countBefore = 0;
  engine.ForEachItem([&](ProcessItem& item) {
    ++countBefore;
    if (item.ChildCount > 0 || item.ProcessId <= vex::kLastSystemPid) return;
    const vex::ProcessTimes times = vex::Seam().QueryProcessTimes(item.ProcessId);
    if (times.opened) {
      const uint64_t creation = times.read ? times.creation : 0;
      const uint64_t exit = times.read ? times.exit : 0;
      if (exit == 0 && creation != 0 && item.CreationTime != 0 && creation == item.CreationTime) return;
      if (item.ExitTime == kAllOnes && exit != 0) item.ExitTime = exit;
    }
    if (item.ExitTime == kAllOnes) {
      item.ExitTime = now;
      return;
    }
    if (now <= item.ExitTime) return;
    if (now - item.ExitTime >= threshold) removals.push_back(&item);
  });
  for (ProcessItem* item : removals) engine._Delete(item);
  const int64_t allocated = engine.GetAllocatedCount();
  g_TraceEngine << L"清理进程树中已经死掉的叶子结点：本次清理间隔：" << intervalSeconds << L"本次清理结点数：["
                << static_cast<unsigned long>(removals.size()) << L"] 清理前进程树总结点数：【" << countBefore
                << L"】清理后进程树总结点数：【" << static_cast<long>(engine.GetNodeCount())
                << L"】清理后进程树分配点数：【" << static_cast<long>(allocated)
                << (removals.empty() ? L"】 进程树当前内存占用：【" : L"】进程树当前内存占用：【")
                << static_cast<long long>(allocated * 128 / 1024) << L"】KB";
}

// Every record by value, in list order, its parent named by key.
std::string Snapshot(TestEngine& engine) VEX_NO_THREAD_SAFETY_ANALYSIS {
  std::ostringstream out;
  engine.ForEachItem([&](ProcessItem& item) {
    out << item.ProcessId << " uid " << item.ProcessUid << " created " << item.CreationTime << " exit "
        << item.ExitTime << " live " << item.IsLive << " children " << item.ChildCount << " parent "
        << (item.ParentPtr ? item.ParentPtr->ProcessUid : 0) << "\n";
  });
  out << "nodes " << engine.GetNodeCount() << " allocated " << engine.GetAllocatedCount();
  return out.str();
}

long UnknownExits(TestEngine& engine) VEX_NO_THREAD_SAFETY_ANALYSIS {
  long n = 0;
  engine.ForEachItem([&](ProcessItem& item) { n += item.ExitTime == kAllOnes; });
  return n;
}

// Random trees over one scripted system, built twice alike; at each pass one copy is pruned by
// the reference and the other by the pass under test.
TEST(CleanupSteps, AgreeWithThePassUnderOneLockOverRandomTrees) {
  long removed = 0, stamped = 0, passes = 0;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    ScriptedSeam seam;
    TestEngine reference, engine;
    std::mt19937 rng(seed);
    auto below = [&rng](uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng); };
    std::vector<uint32_t> pids = {4, 8, kUnknown};
    for (uint32_t pid = 9; pid < 40; ++pid) pids.push_back(pid);
    std::vector<uint32_t> started;
    auto anyPid = [&]() { return started.empty() || below(5) == 0 ? pids[below(pids.size())] : started[below(started.size())]; };

    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(testing::Message() << "step " << step);
      const uint32_t pid = anyPid();
      switch (below(8)) {
        case 0:
        case 1: {  // a start, for a process created up to ten minutes ago
          const uint32_t parent = anyPid();
          const uint64_t creation = seam.Now() - below(600) * kSecond;
          const int a = StartProcess(seam, reference, pid, parent, creation);
          const int b = StartProcess(seam, engine, pid, parent, creation);
          ASSERT_EQ(a, b);
          if (a) started.push_back(pid);
          break;
        }
        case 2: {  // an exit event, with the parent id it reports
          const uint32_t parent = anyPid();
          ASSERT_EQ(reference.SetUnlive(pid, parent), engine.SetUnlive(pid, parent));
          break;
        }
        case 3:  // the system's side changes
          switch (below(5)) {
            case 0: seam.RemoveProcess(pid); break;
            case 1: seam.ProcessAt(pid).exit = seam.Now() - below(120) * kSecond; break;
            case 2: seam.SetUnopenable(pid); break;
            case 3: seam.ProcessAt(pid).timesReadable = false; break;
            case 4: seam.AddProcess(pid, anyPid(), seam.Now() - below(60) * kSecond); break;  // id reused
          }
          break;
        case 4:
          seam.Advance(below(3) == 0 ? below(4000) : below(90));
          break;
        default: {
          static const uint32_t kIntervals[] = {0, 30, 60, 600, 3600};
          const uint32_t interval = kIntervals[below(5)];
          const std::string before = Snapshot(engine);
          ASSERT_EQ(Snapshot(reference), before);
          const int32_t nodes = engine.GetNodeCount();
          const long unknownExits = UnknownExits(engine);
          std::wstring want, got;
          {
            TraceCapture trace(g_TraceEngine);
            ReferencePass(reference, interval);
            want = trace.Text();
          }
          {
            TraceCapture trace(g_TraceEngine);
            engine.ClearDeadItem(interval);
            got = trace.Text();
          }
          ASSERT_EQ(got, want) << "interval " << interval;
          ASSERT_EQ(Snapshot(engine), Snapshot(reference)) << "interval " << interval << ", before:\n" << before;
          ASSERT_EQ(TreeFault(engine), "");
          removed += nodes - engine.GetNodeCount();
          stamped += unknownExits - UnknownExits(engine);  // such records are never removed
          ++passes;
        }
      }
    }
  }
  // The runs reached what the comparison is about.
  EXPECT_GT(removed, 0);
  EXPECT_GT(stamped, 0);
  EXPECT_GT(passes, 0);
}

// One record, id 100, created at 10 s; the system is asked about it while the tree changes.
// Every change goes in through the engine's own locked operations from inside the times query,
// which therefore must run with the tree lock free.
TEST_F(EngineTest, ChangesWhileTheSystemIsAskedAreJudgedAsTheyStand) {
  struct World {
    ScriptedSeam& seam;
    TestEngine& engine;
    ProcessItem* record;
    uint64_t begin;  // the clock when the pass under test began
  };
  struct Case {
    const char* name;
    bool stamped;  // true: the record's exit was already stamped by a pass and is one interval old
    std::function<void(World&)> change;  // inside the times query for id 100
    std::function<void(World&)> check;
    const wchar_t* counts;  // the statistics line from the removed count on
  };
  const Case cases[] = {
      {"a child starts under it", true,
       [](World& w) { ASSERT_EQ(StartProcess(w.seam, w.engine, 200, 100, Ft(500)), 1); },
       [](World& w) {
         ASSERT_TRUE(InTree(w.engine, w.record));
         EXPECT_EQ(w.record->ChildCount, 1);
         EXPECT_EQ(w.record->ExitTime, w.begin - 60 * kSecond);
       },
       L"[0] 清理前进程树总结点数：【2】清理后进程树总结点数：【2】"},
      {"another pass removes it", true, [](World& w) { w.engine.ClearDeadItem(60); },
       [](World& w) { EXPECT_EQ(w.engine.GetAllocatedCount(), 0); },
       L"[0] 清理前进程树总结点数：【0】清理后进程树总结点数：【0】"},
      {"it is removed and a new record of its id takes its place", true,
       [](World& w) {
         w.engine.ClearDeadItem(60);
         // A process that has gone again already: a stale judgement would stamp it.
         ProcessItem* newcomer = w.engine.InsertRecord(100, 4, 100 ^ Ft(600));
         ASSERT_EQ(newcomer, w.record) << "the pool hands the freed block out again";
       },
       [](World& w) {
         ASSERT_TRUE(InTree(w.engine, w.record));
         EXPECT_EQ(w.record->ProcessUid, 100 ^ Ft(600));
         EXPECT_EQ(w.record->IsLive, 1);
         EXPECT_EQ(w.record->ExitTime, kAllOnes);
       },
       L"[0] 清理前进程树总结点数：【1】清理后进程树总结点数：【1】"},
      {"it is removed and a record of another process filed under its key takes its place", true,
       [](World& w) {
         w.engine.ClearDeadItem(60);
         // Keys are id XOR creation time: 104 created 12 units off gives the same key.
         w.seam.AddProcess(104, 4, Ft(10) ^ 12);
         ProcessItem* other = w.engine.InsertRecord(104, 4, 100 ^ Ft(10));
         ASSERT_EQ(other, w.record) << "the pool hands the freed block out again";
         ASSERT_EQ(other->ProcessUid, 104 ^ (Ft(10) ^ 12));
         w.seam.RemoveProcess(104);
       },
       [](World& w) {
         ASSERT_TRUE(InTree(w.engine, w.record));
         EXPECT_EQ(w.record->ProcessId, 104u);
         EXPECT_EQ(w.record->ExitTime, kAllOnes);
       },
       L"[0] 清理前进程树总结点数：【1】清理后进程树总结点数：【1】"},
      {"its exit is reported", false,
       [](World& w) {
         w.seam.Advance(5);
         ASSERT_EQ(w.engine.SetUnlive(100, 4), 1);
       },
       [](World& w) {
         EXPECT_EQ(w.record->IsLive, 0);
         EXPECT_EQ(w.record->ExitTime, w.begin + 5 * kSecond) << "the marking time, not the pass's";
       },
       L"[0] 清理前进程树总结点数：【1】清理后进程树总结点数：【1】"},
      {"a new process takes its id and retires it", false,
       [](World& w) { ASSERT_EQ(StartProcess(w.seam, w.engine, 100, 4, w.seam.Now() - kSecond), 1); },
       [](World& w) {
         EXPECT_EQ(w.record->IsLive, 0);
         EXPECT_EQ(w.record->ExitTime, w.begin - kSecond) << "the newcomer's creation, not the pass's time";
         ProcessItem* newcomer = w.engine.Linked(CZuProcessEnvLibrary::Rule::MatchLivePid, 100);
         ASSERT_NE(newcomer, nullptr);
         EXPECT_EQ(newcomer->ExitTime, kAllOnes);
       },
       L"[0] 清理前进程树总结点数：【2】清理后进程树总结点数：【2】"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    ASSERT_EQ(StartProcess(seam, local, 100, 4, Ft(10)), 1);
    World w{seam, local, local.Linked(CZuProcessEnvLibrary::Rule::MatchLivePid, 100), 0};
    seam.RemoveProcess(100);
    if (c.stamped) {
      local.ClearDeadItem(60);
      ASSERT_EQ(w.record->ExitTime, seam.Now());
      seam.Advance(60);
    }
    w.begin = seam.Now();
    bool changed = false;
    seam.SetTimesHook([&](uint32_t pid) {
      if (pid != 100 || changed) return;
      changed = true;
      EXPECT_TRUE(LockIsFree(local)) << "the system is asked under the tree lock";
      c.change(w);
    });
    TraceCapture trace(g_TraceEngine);
    local.ClearDeadItem(60);
    seam.SetTimesHook(nullptr);
    EXPECT_TRUE(changed);
    const std::wstring text = trace.Text();
    ASSERT_NE(text.rfind(L"清理进程树中"), std::wstring::npos) << text;
    const std::wstring last = text.substr(text.rfind(L"清理进程树中"));
    EXPECT_NE(last.find(std::wstring(L"本次清理间隔：60本次清理结点数：") + c.counts), std::wstring::npos) << last;
    c.check(w);
    EXPECT_EQ(TreeFault(local), "");
    EXPECT_TRUE(LockIsFree(local));
    seam.RemoveProcess(100);
    seam.RemoveProcess(200);
  }
}

// Two passes at once beside starts and exits: whatever interleaves, no record is removed twice or
// judged after it went, and the tree stays whole.
TEST_F(EngineTest, PassesRunningAtOnceWithChangesKeepTheTreeWhole) {
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  std::vector<std::thread> pruners;
  for (int t = 0; t < 2; ++t) {
    pruners.emplace_back([&] {
      ++running;
      while (!stop) engine.ClearDeadItem(0);
    });
  }
  while (running < 2) std::this_thread::yield();
  uint32_t lcg = 99;
  for (int step = 0; step < 3000; ++step) {
    lcg = lcg * 1103515245u + 12345u;
    const uint32_t pid = 12 + 4 * ((lcg >> 16) % 30);
    const uint32_t parent = 12 + 4 * ((lcg >> 8) % 30);
    switch (step % 3) {
      case 0:
        Start(pid, parent, 10 + step);
        break;
      case 1:
        seam.RemoveProcess(pid);
        engine.SetUnlive(pid, parent);
        break;
      case 2:
        seam.Advance(1);
        break;
    }
  }
  stop = true;
  for (std::thread& t : pruners) t.join();
  EXPECT_EQ(TreeFault(engine), "");
  EXPECT_TRUE(LockIsFree(engine));
}

}  // namespace
