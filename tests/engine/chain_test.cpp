#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_fixture.h"
#include "tests/reference/record_forms.h"

namespace {

constexpr uint32_t kUnknown = vex::kUnknownPid;

std::vector<std::wstring> Paths(const ProcessItemArray& chain) {
  std::vector<std::wstring> out;
  for (const ProcessItem& item : chain) out.push_back(item.ProcessPath.str());
  return out;
}

// Records A..D with ids 100, 104, ... as roots; then the parent links are set by hand, as
// only a damaged tree could hold them.
TEST_F(EngineTest, ChainFollowsParentLinksAndStopsAtALoop) {
  struct Case {
    const char* name;
    std::vector<std::pair<wchar_t, wchar_t>> links;  // child -> parent
    std::vector<std::wstring> chain;                 // from A
    std::wstring trace;
  };
  const Case cases[] = {
      {"no parent linked", {}, {L"A"}, L""},
      {"up to the root", {{L'A', L'B'}, {L'B', L'C'}}, {L"A", L"B", L"C"}, L""},
      {"points at itself", {{L'A', L'A'}}, {L"A"}, L""},
      {"two point at each other", {{L'A', L'B'}, {L'B', L'A'}}, {L"A", L"B"}, L"进程跟踪树中产生回路：BA"},
      {"loop above the start", {{L'A', L'B'}, {L'B', L'C'}, {L'C', L'B'}}, {L"A", L"B", L"C"},
       L"进程跟踪树中产生回路：CB"},
      {"parent of the root points at itself", {{L'A', L'B'}, {L'B', L'B'}}, {L"A", L"B"},
       L"进程跟踪树中产生回路：BB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    std::map<wchar_t, ProcessItem*> byName;
    for (wchar_t name : std::wstring(L"ABCD")) {
      const uint32_t pid = 100 + 4 * static_cast<uint32_t>(name - L'A');
      seam.AddProcess(pid, kUnknown, Ft(pid));
      ProcessItem* item = local.AllocateItem();
      item->ProcessId = pid;
      item->ProcessUid = pid;
      item->ProcessPath = std::wstring(1, name);
      ASSERT_EQ(local.Insert(item), 1);
      byName[name] = item;
    }
    for (auto [child, parent] : c.links) {
      byName[child]->ParentPtr = byName[parent];
      ++byName[parent]->ChildCount;
    }
    TraceCapture trace(g_TraceEngine);
    ProcessItemArray chain;
    EXPECT_EQ(GetProcessChainByUid(local, 100, chain), 1);
    EXPECT_EQ(Paths(chain), c.chain);
    EXPECT_EQ(trace.Text(), c.trace);
    EXPECT_TRUE(LockIsFree(local));
  }
}

TEST_F(EngineTest, ChainKeepsExitedAncestorsWithTheirStoredValues) {
  ASSERT_EQ(Start(100, 4, 10, L"grandparent"), 1);
  ASSERT_EQ(Start(200, 100, 20, L"parent"), 1);
  ASSERT_EQ(Start(300, 200, 30, L"child"), 1);
  seam.Advance(5);
  ASSERT_EQ(engine.SetUnlive(100, 4), 1);
  const uint64_t grandparentExit = seam.Now();
  seam.Advance(5);
  ASSERT_EQ(engine.SetUnlive(200, 100), 1);
  seam.RemoveProcess(100);
  seam.RemoveProcess(200);
  engine.ClearDeadItem(60);  // they still have children

  ProcessItemArray chain;
  ASSERT_EQ(GetProcessChain(engine, 300, chain), 1);
  ASSERT_EQ(Paths(chain), (std::vector<std::wstring>{L"child", L"parent", L"grandparent"}));
  EXPECT_EQ(chain[0].IsLive, 1);
  EXPECT_EQ(chain[1].IsLive, 0);
  EXPECT_EQ(chain[1].ExitTime, seam.Now());
  EXPECT_EQ(chain[2].IsLive, 0);
  EXPECT_EQ(chain[2].ExitTime, grandparentExit);
  EXPECT_EQ(chain[2].CreationTime, Ft(10));
  EXPECT_EQ(chain[2].ParentProcessId, 4u);

  ProcessItemArray byUid;
  ASSERT_EQ(GetProcessChainByUid(engine, 200 ^ Ft(20), byUid), 1) << "an exited start record";
  EXPECT_EQ(Paths(byUid), (std::vector<std::wstring>{L"parent", L"grandparent"}));
}

// The start record of a chain by process id depends on what parent the system reports now.
TEST_F(EngineTest, ChainByIdChecksTheParentTheSystemReports) {
  struct Case {
    const char* name;
    uint32_t recordParent;
    bool running;
    uint32_t runningParent;
    int result;
    bool asksTheSystem;   // only where the answer depends on the parent it reports
    bool recordLive = true;
  };
  const Case cases[] = {
      {"running with the recorded parent", 4, true, 4, 1, true},
      {"no process runs under the id any more", 4, false, 0, 1, true},
      {"running under another parent", 4, true, 12, 0, true},
      {"record's parent unknown", kUnknown, true, 12, 1, false},
      {"no live record of the id", 4, true, 4, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(100, c.recordParent, Ft(10));
    ProcessItem* item = local.AllocateItem();
    item->ProcessId = 100;
    item->ParentProcessId = c.recordParent;
    item->ProcessPath = L"p";
    ASSERT_EQ(local.Insert(item), 1);
    if (!c.recordLive) item->IsLive = 0;
    if (c.running) {
      seam.AddProcess(100, c.runningParent, Ft(10));
    } else {
      seam.RemoveProcess(100);
    }
    const int asked = seam.Calls(SeamCall::QueryParentProcessId);
    ProcessItemArray chain;
    EXPECT_EQ(GetProcessChain(local, 100, chain), c.result);
    EXPECT_EQ(chain.size(), static_cast<size_t>(c.result));
    EXPECT_EQ(seam.Calls(SeamCall::QueryParentProcessId) > asked, c.asksTheSystem);
  }

  ProcessItemArray chain;
  EXPECT_EQ(GetProcessChain(engine, 555, chain), 0);
  EXPECT_EQ(GetProcessChainByUid(engine, 555, chain), 0);
  EXPECT_TRUE(chain.empty());
}

TEST_F(EngineTest, ChainQueryFailureGivesZeroAndFreesTheLock) {
  ASSERT_EQ(Start(100, 4, 10), 1);
  seam.ThrowOn(SeamCall::QueryParentProcessId);
  ProcessItemArray chain;
  EXPECT_EQ(GetProcessChain(engine, 100, chain), 0);
  EXPECT_TRUE(chain.empty());
  EXPECT_TRUE(LockIsFree(engine));
  EXPECT_EQ(GetProcessChain(engine, 100, chain), 1);
}

}  // namespace
