#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <set>

#include "engine/engine_fixture.h"
#include "tests/reference/record_forms.h"

namespace {

using Rule = CZuProcessEnvLibrary::Rule;
constexpr uint32_t kUnknown = vex::kUnknownPid;
constexpr uint64_t kAllOnes = vex::kAllOnes64;
constexpr uint64_t kSecond = ScriptedSeam::kSecond;

// Compares addresses and never reads through item, so it may be asked about a record that a pass
// has already freed.
bool InTree(TestEngine& engine, const ProcessItem* item) {
  const std::vector<ProcessItem*> items = engine.Items();
  return std::find(items.begin(), items.end(), item) != items.end();
}

TEST_F(EngineTest, ExitMarksTheFirstMatchingLiveRecordOnly) {
  ASSERT_EQ(Start(100, 4, 10, L"known 4"), 1);
  ASSERT_EQ(Start(100, 12, 11, L"known 12"), 1);
  ASSERT_EQ(Start(300, 4, 12, L"older"), 1);
  ASSERT_EQ(Start(300, kUnknown, 13, L"unknown parent"), 1);  // first in list order for 300
  seam.Advance(5);

  struct Case {
    uint32_t pid, parent;
    int result;
    const wchar_t* marked;  // null: nothing marked
  };
  const Case cases[] = {
      {100, 99, 0, nullptr},            // no live record with that parent
      {100, 4, 1, L"known 4"},
      {100, 4, 0, nullptr},             // already marked
      {300, 4, 1, L"unknown parent"},   // unknown parent accepts any, and comes first
      {300, 4, 1, L"older"},
      {555, 4, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pid << "/" << c.parent);
    std::map<std::wstring, int> liveBefore;
    for (ProcessItem* item : engine.Items()) liveBefore[item->ProcessPath.str()] = item->IsLive;
    EXPECT_EQ(engine.SetUnlive(c.pid, c.parent), c.result);
    for (ProcessItem* item : engine.Items()) {
      const bool isMarked = c.marked && item->ProcessPath == c.marked;
      EXPECT_EQ(item->IsLive, isMarked ? 0 : liveBefore[item->ProcessPath.str()]) << item->ProcessPath.str();
      if (isMarked) {
        EXPECT_EQ(item->ExitTime, seam.Now());
      }
    }
  }
  EXPECT_EQ(Live(100)->ProcessPath, L"known 12");
  EXPECT_EQ(engine.GetNodeCount(), 4);
}

// When the clock fails, no half-marked record may remain, that is, one no longer live but without
// an exit time. The failure happens once, so repeating the call marks the record.
TEST_F(EngineTest, FailureInsideExitMarkingIsReportedAndChangesNothing) {
  ASSERT_EQ(Start(100, 4, 10), 1);
  TraceCapture trace(g_TraceEngine);
  seam.ThrowOn(SeamCall::SystemTimeNow);
  EXPECT_EQ(engine.SetUnlive(100, 4), 0);
  EXPECT_EQ(trace.Text(), L"_SetUnlive 执行异常");
  ASSERT_NE(Live(100), nullptr);
  EXPECT_EQ(Live(100)->ExitTime, kAllOnes);
  EXPECT_TRUE(LockIsFree(engine));
  EXPECT_EQ(engine.SetUnlive(100, 4), 1);
}

// One childless record with id 100, created at 10 s and still running when the case begins;
// each case changes what the system or the record says, then runs passes with interval 60.
TEST_F(EngineTest, CleanupRemovesChildlessRecordsGoneForOneInterval) {
  struct Pass {
    uint64_t advance;   // seconds before this pass
    bool kept;
    int64_t exitTime;   // expected ExitTime, seconds after the case began; kNotKnown: all ones
  };
  struct Case {
    const char* name;
    uint32_t pid;
    std::function<void(ScriptedSeam&, ProcessItem&, TestEngine&)> change;
    std::vector<Pass> passes;
  };
  const uint64_t year = 365ull * 86400;
  // Zero and negative offsets are real expectations here, such as -30 for an exit before the case
  // began, so the marker has to lie outside them.
  constexpr int64_t kNotKnown = INT64_MIN;
  // The 60 s run from the exit time, not from the pass that noticed it. An exit 30 s before the
  // case began is kept after 29 s, at an age of 59, and removed one second later. Where the system
  // gives no exit time, the first pass to miss the process writes its own time.
  const Case cases[] = {
      {"running as recorded, however old", 100, [](ScriptedSeam&, ProcessItem&, TestEngine&) {},
       {{0, true, kNotKnown}, {year, true, kNotKnown}}},
      {"vanished without an exit event", 100,
       [](ScriptedSeam& s, ProcessItem&, TestEngine&) { s.RemoveProcess(100); },
       {{0, true, 0}, {59, true, 0}, {1, false, 0}}},
      {"marked exited", 100,
       [](ScriptedSeam& s, ProcessItem& r, TestEngine& e) {
         e.SetUnlive(100, 4);
         s.RemoveProcess(100);
       },
       {{59, true, 0}, {1, false, 0}}},
      {"exited but still openable: the system's exit time counts", 100,
       [](ScriptedSeam& s, ProcessItem&, TestEngine&) { s.ProcessAt(100).exit = s.Now() - 30 * kSecond; },
       {{0, true, -30}, {29, true, -30}, {1, false, -30}}},
      {"id reused by a newer process", 100,
       [](ScriptedSeam& s, ProcessItem&, TestEngine&) { s.AddProcess(100, 4, s.Now()); },
       {{0, true, 0}, {60, false, 0}}},
      {"refuses to open", 100, [](ScriptedSeam& s, ProcessItem&, TestEngine&) { s.SetUnopenable(100); },
       {{0, true, 0}, {60, false, 0}}},
      {"times unreadable", 100,
       [](ScriptedSeam& s, ProcessItem&, TestEngine&) { s.ProcessAt(100).timesReadable = false; },
       {{0, true, 0}, {60, false, 0}}},
      {"exit time ahead of the clock", 100,
       [](ScriptedSeam& s, ProcessItem& r, TestEngine&) {
         s.RemoveProcess(100);
         // An exit time in the future must not make the age wrap to a huge number, which would
         // remove the record at once. It goes at 180 s, which is 120 plus the interval of 60.
         r.ExitTime = s.Now() + 120 * kSecond;
       },
       {{0, true, 120}, {180, false, 120}}},
      {"system ids are kept", 8, [](ScriptedSeam& s, ProcessItem&, TestEngine&) { s.RemoveProcess(8); },
       {{0, true, kNotKnown}, {year, true, kNotKnown}}},
      {"unknown id is no system id", kUnknown,
       [](ScriptedSeam& s, ProcessItem&, TestEngine&) { s.RemoveProcess(kUnknown); },
       {{0, true, 0}, {60, false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(c.pid, 4, Ft(10));
    ProcessItem* record = local.AllocateItem();
    record->ProcessId = c.pid;
    record->ParentProcessId = 4;
    ASSERT_EQ(local.Insert(record), 1);
    // The clock is shared and runs on from case to case, so expected times are measured from here.
    const uint64_t begin = seam.Now();
    c.change(seam, *record, local);
    for (size_t i = 0; i < c.passes.size(); ++i) {
      const Pass& p = c.passes[i];
      SCOPED_TRACE(testing::Message() << "pass " << i);
      seam.Advance(p.advance);
      local.ClearDeadItem(60);
      // Has to stop the test on a mismatch: if the record was freed against expectation, reading
      // its ExitTime below would touch released memory.
      ASSERT_EQ(InTree(local, record), p.kept);
      EXPECT_EQ(local.GetNodeCount(), p.kept ? 1 : 0);
      EXPECT_EQ(local.GetAllocatedCount(), p.kept ? 1 : 0);
      if (!p.kept) break;
      // For -30 the conversion to unsigned wraps, and adding begin wraps back, which gives begin
      // less 30 s.
      EXPECT_EQ(record->ExitTime, p.exitTime == kNotKnown
                                      ? kAllOnes
                                      : begin + static_cast<uint64_t>(p.exitTime * int64_t(kSecond)));
    }
    seam.RemoveProcess(c.pid);
  }
}

// The walk meets the child before its parent, so if child counts fell during the walk all three
// records would go in one pass. They fall only after it, and each pass therefore frees one level.
TEST_F(EngineTest, ParentsGoOnlyAfterTheirLastChildOneLevelPerPass) {
  ASSERT_EQ(Start(100, 4, 10, L"grandparent"), 1);
  ASSERT_EQ(Start(200, 100, 20, L"parent"), 1);
  ASSERT_EQ(Start(300, 200, 30, L"child"), 1);
  ProcessItem* grandparent = Live(100);
  ProcessItem* parent = Live(200);
  for (uint32_t pid : {100u, 200u, 300u}) {
    seam.RemoveProcess(pid);
  }
  ASSERT_EQ(engine.SetUnlive(100, 4), 1);
  ASSERT_EQ(engine.SetUnlive(200, 100), 1);
  ASSERT_EQ(engine.SetUnlive(300, 200), 1);
  // Far beyond the interval of 60, so that only the child counts can hold the two ancestors back.
  seam.Advance(3600);

  engine.ClearDeadItem(60);
  EXPECT_EQ(engine.GetNodeCount(), 2) << "only the leaf goes in the first pass";
  // The last time parent may be read, as the next pass frees it.
  EXPECT_EQ(parent->ChildCount, 0);
  EXPECT_EQ(grandparent->ChildCount, 1);
  engine.ClearDeadItem(60);
  EXPECT_EQ(engine.Items(), std::vector<ProcessItem*>{grandparent});
  EXPECT_EQ(grandparent->ChildCount, 0);
  engine.ClearDeadItem(60);
  EXPECT_EQ(engine.GetNodeCount(), 0);
  EXPECT_EQ(engine.GetAllocatedCount(), 0);
}

// A child holds its parent's texts, and copies out of the tree hold the records' texts: both
// stay whole while the records they came from are pruned, and the child's are the parent's own.
TEST_F(EngineTest, PrunedRecordsLeaveTheTextsOfChildrenAndCopiesWhole) {
  const wchar_t* const kTexts[][4] = {
      {L"C:\\a.exe", L"a --root", L"Signer A", L"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {L"C:\\b.exe", L"b --middle", L"Signer B", L"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"},
      {L"C:\\c.exe", L"c --leaf", L"", L"cccccccccccccccccccccccccccccccc"},
  };
  for (uint32_t i = 0; i < 3; ++i) {
    const uint32_t pid = 100 * (i + 1), parent = i == 0 ? 4 : 100 * i;
    seam.AddProcess(pid, parent, Ft(10 * (i + 1)));
    ProcessItem* item = engine.AllocateItem();
    item->ProcessId = pid;
    item->ParentProcessId = parent;
    item->ProcessUid = pid ^ Ft(10 * (i + 1));
    item->ProcessPath = kTexts[i][0];
    item->ProcessCommandLine = kTexts[i][1];
    item->ProcessSignName = kTexts[i][2];
    item->ProcessHash = kTexts[i][3];
    item->ProcessWorkDirectory = std::wstring(2000, static_cast<wchar_t>(L'a' + i));
    ASSERT_EQ(engine.Insert(item), 1);
  }
  ProcessItem* const parent = Live(200);
  ProcessItem* const leaf = Live(300);
  EXPECT_TRUE(leaf->ParentProcessPath.SharesBodyWith(parent->ProcessPath));
  EXPECT_TRUE(leaf->ParentProcessCommandLine.SharesBodyWith(parent->ProcessCommandLine));
  EXPECT_TRUE(leaf->ParentProcessSignName.SharesBodyWith(parent->ProcessSignName));
  EXPECT_TRUE(leaf->ParentProcessHash.SharesBodyWith(parent->ProcessHash));

  ProcessItem leafCopy;
  ASSERT_TRUE(FindLiveProcess(engine, 300, leafCopy));
  ProcessItemArray chain;
  ASSERT_EQ(GetProcessChain(engine, 300, chain), 1);
  ASSERT_EQ(chain.size(), 3u);
  for (uint32_t pid : {100u, 200u, 300u}) {
    seam.RemoveProcess(pid);
    ASSERT_EQ(engine.SetUnlive(pid, pid == 100 ? 4 : pid - 100), 1);
  }
  seam.Advance(3600);
  for (int pass = 0; pass < 3; ++pass) engine.ClearDeadItem(60);
  ASSERT_EQ(engine.GetAllocatedCount(), 0);

  // Every record is released; what the copies say is what the records said.
  EXPECT_EQ(leafCopy.ProcessPath, L"C:\\c.exe");
  EXPECT_EQ(leafCopy.ParentProcessPath, L"C:\\b.exe");
  EXPECT_EQ(leafCopy.ParentProcessCommandLine, L"b --middle");
  EXPECT_EQ(leafCopy.ParentProcessSignName, L"Signer B");
  EXPECT_EQ(leafCopy.ParentProcessHash, L"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  for (size_t i = 0; i < 3; ++i) {
    const ProcessItem& c = chain[2 - i];  // the chain runs from the leaf up
    SCOPED_TRACE(i);
    EXPECT_EQ(c.ProcessPath, kTexts[i][0]);
    EXPECT_EQ(c.ProcessCommandLine, kTexts[i][1]);
    EXPECT_EQ(c.ProcessSignName, kTexts[i][2]);
    EXPECT_EQ(c.ProcessHash, kTexts[i][3]);
    EXPECT_EQ(c.ProcessWorkDirectory, std::wstring(2000, static_cast<wchar_t>(L'a' + i)));
    EXPECT_EQ(c.ParentProcessPath, i == 0 ? L"" : kTexts[i - 1][0]);
    EXPECT_EQ(c.ParentProcessHash, i == 0 ? L"" : kTexts[i - 1][3]);
  }
}

// A child's work directory equal to its parent's takes the parent's body; one that differs in
// a single character keeps its own. Either reads the same once the parent is pruned.
TEST_F(EngineTest, AChildsWorkDirectoryEqualToItsParentsSharesItsBody) {
  const std::wstring parentDirectory(300, L'p');
  std::wstring other = parentDirectory;
  other.back() = L'q';
  const struct {
    const char* name;
    std::wstring directory;
    bool shared;
  } cases[] = {{"the parent's", parentDirectory, true}, {"one character apart", other, false}, {"none", L"", false}};
  uint32_t pid = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t parentPid = pid += 8, childPid = parentPid + 4;
    seam.AddProcess(parentPid, 4, Ft(pid));
    seam.AddProcess(childPid, parentPid, Ft(pid + 1));
    ProcessItem* parent = engine.AllocateItem();
    parent->ProcessId = parentPid;
    parent->ParentProcessId = 4;
    parent->ProcessUid = parentPid ^ Ft(pid);
    parent->ProcessWorkDirectory = parentDirectory;
    ASSERT_EQ(engine.Insert(parent), 1);
    ProcessItem* child = engine.AllocateItem();
    child->ProcessId = childPid;
    child->ParentProcessId = parentPid;
    child->ProcessUid = childPid ^ Ft(pid + 1);
    child->ProcessWorkDirectory = c.directory;
    ASSERT_EQ(engine.Insert(child), 1);
    ASSERT_EQ(child->ParentPtr, parent);
    EXPECT_EQ(child->ProcessWorkDirectory.SharesBodyWith(parent->ProcessWorkDirectory), c.shared);

    seam.RemoveProcess(parentPid);
    ASSERT_EQ(engine.SetUnlive(parentPid, 4), 1);
    seam.RemoveProcess(childPid);
    ASSERT_EQ(engine.SetUnlive(childPid, parentPid), 1);
    ProcessItem copy;
    ASSERT_TRUE(FindProcessByUid(engine, childPid ^ Ft(pid + 1), copy));
    seam.Advance(3600);
    for (int pass = 0; pass < 3; ++pass) engine.ClearDeadItem(60);
    EXPECT_EQ(copy.ProcessWorkDirectory, c.directory);
  }
  EXPECT_EQ(engine.GetAllocatedCount(), 0);
}

TEST_F(EngineTest, EveryPassWritesTheStatisticsLine) {
  for (uint32_t i = 0; i < 10; ++i) ASSERT_EQ(Start(100 + 4 * i, 4, 10 + i), 1);
  TraceCapture trace(g_TraceEngine);
  // All ten processes still run, so nothing is removed, yet the line is written.
  engine.ClearDeadItem(3600);
  EXPECT_EQ(trace.Text(),
            L"清理进程树中已经死掉的叶子结点：本次清理间隔：3600本次清理结点数：[0] 清理前进程树总结点数：【10】"
            L"清理后进程树总结点数：【10】清理后进程树分配点数：【10】 进程树当前内存占用：【1】KB");

  // Three gone for good; one more record allocated but never inserted still counts as memory.
  for (uint32_t i = 0; i < 3; ++i) {
    seam.RemoveProcess(100 + 4 * i);
    ASSERT_EQ(engine.SetUnlive(100 + 4 * i, 4), 1);
  }
  // Raises the allocated count without adding a node, which lets the two figures in the line
  // differ.
  ProcessItem* loose = engine.AllocateItem();
  seam.Advance(60);
  trace.Clear();
  engine.ClearDeadItem(60);
  EXPECT_EQ(trace.Text(),
            L"清理进程树中已经死掉的叶子结点：本次清理间隔：60本次清理结点数：[3] 清理前进程树总结点数：【10】"
            L"清理后进程树总结点数：【7】清理后进程树分配点数：【8】进程树当前内存占用：【1】KB");
  // Memory is reckoned in whole kilobytes from the allocated records: eight give 1, and the seven
  // left after this release give 0.
  engine.ReleaseItem(loose);
  trace.Clear();
  engine.ClearDeadItem(60);
  EXPECT_TRUE(trace.Contains(L"清理后进程树分配点数：【7】 进程树当前内存占用：【0】KB")) << trace.Text();
}

TEST_F(EngineTest, LargeIntervalDoesNotWrap) {
  ASSERT_EQ(Start(100, 4, 10), 1);
  seam.RemoveProcess(100);
  ASSERT_EQ(engine.SetUnlive(100, 4), 1);
  // 500 000 s: its threshold does not fit in 32 bits (it would wrap to about 70 s).
  seam.Advance(1000);
  // Only 1000 s have passed, so the record has to stay; a wrapped threshold would already have
  // removed it.
  engine.ClearDeadItem(500000);
  EXPECT_EQ(engine.GetNodeCount(), 1);
  // Now 501 000 s lie behind the exit, which shows that a large interval still lets records go in
  // the end.
  seam.Advance(500000);
  engine.ClearDeadItem(500000);
  EXPECT_EQ(engine.GetNodeCount(), 0);
}

// Insertion links only to a strictly older parent and so builds no cycle itself; the test bends
// the links by hand. The record's ChildCount stays 0 even where the parent points at it, so the
// pass still treats it as a leaf.
TEST_F(EngineTest, RemovingARecordCutsACycleThroughItsParent) {
  struct Case {
    const char* name;
    bool parentPointsAtItself;
  };
  for (const Case& c : {Case{"parent points back at the record", false}, Case{"parent points at itself", true}}) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(100, 4, Ft(10));
    seam.AddProcess(200, 100, Ft(20));
    ProcessItem* parent = local.AllocateItem();
    parent->ProcessId = 100;
    parent->ParentProcessId = 4;
    parent->ProcessPath = L"C:\\p.exe";
    ASSERT_EQ(local.Insert(parent), 1);
    ProcessItem* record = local.AllocateItem();
    record->ProcessId = 200;
    record->ParentProcessId = 100;
    ASSERT_EQ(local.Insert(record), 1);
    ASSERT_EQ(record->ParentPtr, parent);
    parent->ParentPtr = c.parentPointsAtItself ? parent : record;  // links gone wrong, counts not

    seam.RemoveProcess(200);
    ASSERT_EQ(local.SetUnlive(200, 100), 1);
    seam.Advance(60);
    TraceCapture trace(g_TraceEngine);
    local.ClearDeadItem(60);
    // Searching backwards from position 0 succeeds only for a prefix, so the cycle report has to
    // come before the statistics of the same pass.
    EXPECT_EQ(trace.Text().rfind(L"进程跟踪树中产生回路： Pid:100 Path:C:\\p.exe清理进程树中", 0), 0u) << trace.Text();
    EXPECT_TRUE(trace.Contains(L"本次清理结点数：[1]"));
    EXPECT_EQ(local.Items(), std::vector<ProcessItem*>{parent});
    // Cutting the link matters most where it led to the record, which has now been freed. The
    // parent itself stays because process 100 still runs.
    EXPECT_EQ(parent->ParentPtr, nullptr);
    EXPECT_EQ(parent->ChildCount, 0);
    seam.RemoveProcess(100);
  }
}

TEST_F(EngineTest, FailureInsideCleanupKeepsEarlierChangesAndDropsTheRemovals) {
  ASSERT_EQ(Start(200, 4, 20), 1);  // walked second: its process query throws
  ASSERT_EQ(Start(100, 4, 10), 1);  // walked first: removable
  seam.RemoveProcess(100);
  seam.RemoveProcess(200);
  ASSERT_EQ(engine.SetUnlive(100, 4), 1);
  seam.Advance(60);
  seam.ThrowOn(SeamCall::QueryProcessTimes, 1);
  TraceCapture trace(g_TraceEngine);
  engine.ClearDeadItem(60);
  EXPECT_EQ(trace.Text(), L"_ClearDeadItem 执行异常");
  // Record 100 was already due for removal when the query for 200 threw. Removals wait until the
  // walk has finished, so none took place and both counts are unchanged.
  EXPECT_EQ(engine.GetNodeCount(), 2);
  EXPECT_EQ(engine.GetAllocatedCount(), 2);
  EXPECT_EQ(engine.Linked(Rule::MatchLivePid, 200)->ExitTime, kAllOnes);
  EXPECT_TRUE(LockIsFree(engine));

  seam.ThrowOn(SeamCall::SystemTimeNow);
  trace.Clear();
  engine.ClearDeadItem(60);
  EXPECT_EQ(trace.Text(), L"_ClearDeadItem 执行异常");
  EXPECT_TRUE(LockIsFree(engine));

  trace.Clear();
  // With no failure left, 100 goes at last. Record 200 stays, because only this pass gives it an
  // exit time and its interval starts now.
  engine.ClearDeadItem(60);
  EXPECT_EQ(engine.GetNodeCount(), 1) << trace.Text();
}

// Churn: starts, refused duplicates, exits, vanishings and passes in a fixed pseudo-random
// order; after every step the counters, links and chains must agree with the list.
TEST_F(EngineTest, CountersLinksAndChainsStayConsistentUnderChurn) {
  uint32_t lcg = 12345;
  auto next = [&lcg](uint32_t bound) {
    lcg = lcg * 1103515245u + 12345u;
    return (lcg >> 16) % bound;
  };
  std::vector<uint32_t> started;
  uint64_t second = 100;
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    switch (next(5)) {
      case 0:
      case 1: {  // a start, under a parent that may or may not be known
        const uint32_t pid = 8 + 4 * next(60);
        const uint32_t parent = started.empty() || next(4) == 0 ? kUnknown : started[next(started.size())];
        ProcessItem* item = engine.AllocateItem();
        item->ProcessId = pid;
        item->ParentProcessId = parent;
        item->ProcessUid = pid ^ Ft(++second);
        seam.AddProcess(pid, parent, Ft(second));
        if (engine.Insert(item)) {
          started.push_back(pid);
        } else {
          engine.ReleaseItem(item);
        }
        break;
      }
      case 2:
        if (!started.empty()) {
          const uint32_t pid = started[next(started.size())];
          seam.RemoveProcess(pid);
          engine.SetUnlive(pid, next(2) ? kUnknown : started[next(started.size())]);
        }
        break;
      case 3:
        if (!started.empty()) seam.RemoveProcess(started[next(started.size())]);
        break;
      case 4:
        seam.Advance(next(120));
        engine.ClearDeadItem(60);
        break;
    }

    const std::vector<ProcessItem*> items = engine.Items();
    const std::set<ProcessItem*> inTree(items.begin(), items.end());
    ASSERT_EQ(engine.GetNodeCount(), static_cast<int32_t>(items.size()));
    ASSERT_EQ(engine.GetAllocatedCount(), static_cast<int32_t>(items.size()));
    std::map<ProcessItem*, int> children;
    for (ProcessItem* item : items) {
      if (item->ParentPtr) {
        ASSERT_TRUE(inTree.count(item->ParentPtr)) << "parent link to a released record";
        ++children[item->ParentPtr];
      }
    }
    for (ProcessItem* item : items) ASSERT_GE(item->ChildCount, children[item]);
    if (!items.empty()) {
      ProcessItemArray chain;
      ASSERT_EQ(GetProcessChainByUid(engine, items[next(items.size())]->ProcessUid, chain), 1);
      ASSERT_LE(chain.size(), items.size());
    }
  }
  EXPECT_GT(engine.GetNodeCount(), 0);
}

}  // namespace
