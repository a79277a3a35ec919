#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "engine/engine_fixture.h"
#include "support/module_detach.h"
#include "support/module_heap.h"
#include "support/size_class_heap.h"
#include "tests/reference/record_forms.h"

#ifdef _WIN32
#include "common/process_figures.h"
#endif

namespace {

using Rule = CZuProcessEnvLibrary::Rule;
// As the parent id held in a record it matches whatever parent is asked for; as the parent asked
// for it matches only a record that holds it too.
constexpr uint32_t kUnknown = vex::kUnknownPid;
// Marks a uid or creation time that is not known, and the exit time of a record whose end has not
// been seen.
constexpr uint64_t kAllOnes = vex::kAllOnes64;

// An unlinked record has its Link pointing at itself, which later tests use to see that a refused
// record was kept out of the list. Allocated records and tree nodes are counted apart, so one
// allocation gives 1 and 0.
TEST_F(EngineTest, AllocatedRecordStartsEmptyAndIsCounted) {
  ProcessItem* item = engine.AllocateItem();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(engine.GetAllocatedCount(), 1);
  EXPECT_EQ(engine.GetNodeCount(), 0);
  EXPECT_EQ(item->Link.Flink, &item->Link);
  EXPECT_EQ(item->Link.Blink, &item->Link);
  EXPECT_EQ(item->ProcessUid, kAllOnes);
  EXPECT_EQ(item->ProcessId, kUnknown);
  EXPECT_EQ(item->ParentProcessId, kUnknown);
  EXPECT_EQ(item->ParentProcessUid, kAllOnes);
  // Creation starts at 0 while the other unknown values start at all ones; Insert replaces it,
  // with all ones if no time can be found.
  EXPECT_EQ(item->CreationTime, 0u);
  EXPECT_EQ(item->ExitTime, kAllOnes);
  EXPECT_EQ(item->IsLive, 0);
  EXPECT_EQ(item->ChildCount, 0);
  EXPECT_EQ(item->ParentPtr, nullptr);
  EXPECT_TRUE(item->ProcessPath.empty());
  engine.ReleaseItem(item);
  engine.ReleaseItem(nullptr);
  EXPECT_EQ(engine.GetAllocatedCount(), 0);
}

// Records live on the module's heap: a pruned burst gives its chunks back, while a record that
// outlives it holds only its own.
TEST_F(EngineTest, ReleasedRecordsGiveTheirChunksBack) {
  const size_t before = vex::ModuleHeapChunks();
  ProcessItem* survivor = engine.AllocateItem();
  ASSERT_NE(survivor, nullptr);
  // Enough records for some twenty chunks at least, whatever a record weighs.
  const size_t count = 20 * vex::SizeClassHeap::kChunkBytes / sizeof(ProcessItem) + 100;
  std::vector<ProcessItem*> burst;
  for (size_t i = 0; i < count; ++i) {
    burst.push_back(engine.AllocateItem());
    ASSERT_NE(burst.back(), nullptr);
  }
  EXPECT_GE(vex::ModuleHeapChunks(), before + 20);
  for (ProcessItem* item : burst) engine.ReleaseItem(item);
  EXPECT_LE(vex::ModuleHeapChunks(), before + 2) << "the survivor's chunk and one spare";
  engine.ReleaseItem(survivor);
  EXPECT_EQ(engine.GetAllocatedCount(), 0);
}

TEST_F(EngineTest, InsertLinksToOlderLiveParentAndPutsNewestFirst) {
  ASSERT_EQ(Start(100, 4, 10, L"C:\\parent.exe"), 1);
  ProcessItem* parent = Live(100);
  parent->ProcessCommandLine = L"parent /x";
  parent->ProcessSignName = L"Signer";
  parent->ProcessHash = L"abcd";

  seam.AddProcess(200, 100, Ft(20));
  ProcessItem* child = engine.AllocateItem();
  child->ProcessId = 200;
  child->ParentProcessId = 100;
  child->ParentProcessUid = 1234;           // whoever filled it decides; insertion leaves it
  child->ParentProcessPath = L"C:\\given.exe";  // a text the event already carried wins
  child->CreationTime = 77;                 // overwritten by what the system reports
  ASSERT_EQ(engine.Insert(child), 1);

  EXPECT_EQ(child->ParentPtr, parent);
  EXPECT_EQ(parent->ChildCount, 1);
  EXPECT_EQ(child->IsLive, 1);
  EXPECT_EQ(child->CreationTime, Ft(20));
  EXPECT_EQ(child->ParentProcessUid, 1234u);
  EXPECT_EQ(child->ParentProcessPath, L"C:\\given.exe");
  EXPECT_EQ(child->ParentProcessCommandLine, L"parent /x");
  EXPECT_EQ(child->ParentProcessSignName, L"Signer");
  EXPECT_EQ(child->ParentProcessHash, L"abcd");
  EXPECT_EQ(engine.GetNodeCount(), 2);
  EXPECT_EQ(engine.Items(), (std::vector<ProcessItem*>{child, parent}));
  SharedLockGuard lock(engine);
  EXPECT_EQ(engine.ListHead.Blink, &parent->Link);
}

// Ids are reused, so a live holder of the parent id need not be the parent: one created at 30 s
// cannot have started a child created at 20 s. The unknown value, all ones, behaves as the latest
// time there is. A parent of unknown age is therefore never older than the child, while a child of
// unknown age accepts a parent created at 10 s.
TEST_F(EngineTest, ParentIsLinkedOnlyWhenLiveAndStrictlyOlder) {
  struct Case {
    const char* name;
    uint64_t parentCreation;  // all ones: the parent could not be opened at insertion
    bool parentLive;
    uint64_t childCreation;   // all ones: the child could not be opened
    bool linked;
  };
  const Case cases[] = {
      {"older live parent", Ft(10), true, Ft(20), true},
      {"parent created later (id reused)", Ft(30), true, Ft(20), false},
      {"parent created at the same time", Ft(20), true, Ft(20), false},
      {"parent already exited", Ft(10), false, Ft(20), false},
      {"parent of unknown age", kAllOnes, true, Ft(20), false},
      {"child of unknown age", Ft(10), true, kAllOnes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(100, 4, c.parentCreation);
    // Has to follow AddProcess, which makes an id openable again. The last case relies on that,
    // because the case before it left 100 unopenable in the shared seam.
    if (c.parentCreation == kAllOnes) seam.SetUnopenable(100);
    ProcessItem* parent = local.AllocateItem();
    parent->ProcessId = 100;
    parent->ParentProcessId = 4;
    parent->ProcessPath = L"P";
    ASSERT_EQ(local.Insert(parent), 1);
    // Cleared only now because Insert sets IsLive to 1.
    if (!c.parentLive) parent->IsLive = 0;

    seam.AddProcess(200, 100, c.childCreation);
    if (c.childCreation == kAllOnes) seam.SetUnopenable(200);
    ProcessItem* child = local.AllocateItem();
    child->ProcessId = 200;
    child->ParentProcessId = 100;
    ASSERT_EQ(local.Insert(child), 1);

    EXPECT_EQ(child->ParentPtr, c.linked ? parent : nullptr);
    EXPECT_EQ(parent->ChildCount, c.linked ? 1 : 0);
    EXPECT_EQ(child->ParentProcessPath, c.linked ? L"P" : L"");
    EXPECT_EQ(local.GetNodeCount(), 2);
  }
}

// A newcomer is refused when a live record has its id and either the same parent id or an unknown
// one. The rule is one-sided: a held unknown parent blocks parent 4, but a new record with unknown
// parent goes in beside a held parent 4.
TEST_F(EngineTest, DuplicateCheckFollowsTheParentRule) {
  struct Case {
    const char* name;
    uint32_t heldParent;
    bool heldLive;
    uint32_t newParent;
    // Serves both as the result expected from Insert and as the number of nodes it adds.
    int inserted;
  };
  const Case cases[] = {
      {"same id and parent", 4, true, 4, 0},
      {"held with unknown parent blocks any parent", kUnknown, true, 4, 0},
      {"held with unknown parent blocks unknown", kUnknown, true, kUnknown, 0},
      {"unknown parent is no wildcard in the new record", 4, true, kUnknown, 1},
      {"same id, other parent", 4, true, 12, 1},
      {"same id and parent, but exited", 4, false, 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    // One scripted process stands behind both records, so their creation times agree and age
    // cannot decide the outcome; only the id, the parent and the live flag differ between cases.
    seam.AddProcess(100, c.heldParent, Ft(10));
    ProcessItem* held = local.AllocateItem();
    held->ProcessId = 100;
    held->ParentProcessId = c.heldParent;
    ASSERT_EQ(local.Insert(held), 1);
    if (!c.heldLive) held->IsLive = 0;

    ProcessItem* offered = local.AllocateItem();
    offered->ProcessId = 100;
    offered->ParentProcessId = c.newParent;
    EXPECT_EQ(local.Insert(offered), c.inserted);
    EXPECT_EQ(local.GetNodeCount(), 1 + c.inserted);
    // The refused record is still allocated, hence 2 in each case, until it is released below.
    EXPECT_EQ(local.GetAllocatedCount(), 2);
    if (!c.inserted) {
      EXPECT_EQ(offered->Link.Flink, &offered->Link) << "a refused record stays unlinked";
      EXPECT_EQ(local.Items(), std::vector<ProcessItem*>{held});
      local.ReleaseItem(offered);
    }
  }
}

// A live record with the same id and parent is the same process only when the creation
// times agree or one is unknown; otherwise its exit went unseen and the newcomer replaces it.
TEST_F(EngineTest, ReusedIdUnderTheSameParentReplacesTheStaleHolder) {
  struct Case {
    const char* name;
    uint32_t heldParent;
    bool heldKnown;       // the system gave the holder's creation time
    uint64_t newSeconds;  // the newcomer's creation; 0: the system cannot open it
    int inserted;
  };
  const Case cases[] = {
      {"same creation time", 4, true, 10, 0},
      {"holder's time unknown", 4, false, 50, 0},
      {"newcomer's time unknown", 4, true, 0, 0},
      {"newcomer older than the holder", 4, true, 5, 0},
      {"created later: the holder ended unseen", 4, true, 50, 1},
      {"holder with unknown parent ended unseen", kUnknown, true, 50, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(100, c.heldParent, Ft(10));
    if (!c.heldKnown) seam.SetUnopenable(100);
    const uint64_t heldKey = c.heldKnown ? 100 ^ Ft(10) : kAllOnes;
    ASSERT_NE(local.InsertRecord(100, c.heldParent, heldKey, L"C:\\old.exe"), nullptr);

    // The id is taken again, by a process the system now reports (or cannot open).
    seam.AddProcess(100, 4, Ft(c.newSeconds));
    if (c.newSeconds == 0) seam.SetUnopenable(100);
    const uint64_t newKey = c.newSeconds ? 100 ^ Ft(c.newSeconds) : kAllOnes - 1;
    EXPECT_EQ(local.InsertRecord(100, 4, newKey, L"C:\\new.exe") != nullptr, c.inserted == 1);
    EXPECT_EQ(local.GetNodeCount(), 1 + c.inserted);

    ProcessItem live;
    ASSERT_TRUE(FindLiveProcess(local, 100, live));
    EXPECT_EQ(live.ProcessPath, c.inserted ? L"C:\\new.exe" : L"C:\\old.exe");
    ProcessItem old;
    ASSERT_TRUE(FindProcessByUid(local, heldKey, old));
    EXPECT_EQ(old.IsLive, c.inserted ? 0 : 1);
    EXPECT_EQ(old.ExitTime, c.inserted ? Ft(c.newSeconds) : kAllOnes) << "ended when the newcomer began";
  }
}

TEST_F(EngineTest, ChildrenOfAReusedIdLinkToTheNewHolder) {
  ASSERT_EQ(Start(100, 4, 10, L"C:\\old.exe"), 1);
  ASSERT_EQ(Start(200, 100, 20, L"C:\\old-child.exe"), 1);
  ProcessItem* oldHolder = Live(100);
  // 100 ends unseen and its id is taken by a process of the same parent; a child follows.
  ASSERT_EQ(Start(100, 4, 50, L"C:\\new.exe"), 1);
  ASSERT_EQ(Start(300, 100, 60, L"C:\\new-child.exe"), 1);
  ProcessItem* newHolder = Live(100);
  ASSERT_NE(newHolder, oldHolder);
  ProcessItem* child = Live(300);
  EXPECT_EQ(child->ParentPtr, newHolder);
  EXPECT_EQ(child->ParentProcessPath, L"C:\\new.exe");
  EXPECT_EQ(Live(200)->ParentPtr, oldHolder) << "the old holder's child keeps its chain";
  EXPECT_EQ(oldHolder->ChildCount, 1);
  EXPECT_EQ(newHolder->ChildCount, 1);

  ProcessItemArray chain;
  ASSERT_EQ(GetProcessChainByUid(engine, 300 ^ Ft(60), chain), 1);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[1].ProcessUid, 100 ^ Ft(50));
  ProcessItem found;
  ASSERT_TRUE(FindLiveProcessWithParent(engine, 100, 4, found));
  EXPECT_EQ(found.ProcessUid, 100 ^ Ft(50));
}

// A process gone before it is inserted keeps the creation time its key carries, unless
// that time cannot be one: later than now, or a key made from the clock.
TEST_F(EngineTest, CreationTimeOfAProcessAlreadyGoneComesFromItsKey) {
  const uint32_t seconds = static_cast<uint32_t>((seam.Now() - ScriptedSeam::kUnixEpoch) / ScriptedSeam::kSecond);
  const uint64_t clockMade = (uint64_t{seconds} << 32) | seconds;
  struct Case {
    const char* name;
    uint64_t key;  // XOR the id
    uint64_t creation;
  };
  const Case cases[] = {
      {"plausible key", 200 ^ Ft(30), Ft(30)},
      {"key from a later time", 200 ^ (ScriptedSeam::kDefaultNow + ScriptedSeam::kSecond), kAllOnes},
      {"key made from the clock", 200 ^ clockMade, kAllOnes},
      {"no key", kAllOnes, kAllOnes},
      {"key of the id alone", 200, kAllOnes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(100, 4, Ft(10));
    ProcessItem* parent = local.InsertRecord(100, 4, 100 ^ Ft(10));
    ASSERT_NE(parent, nullptr);
    seam.RemoveProcess(200);
    ProcessItem* item = local.InsertRecord(200, 100, c.key);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->CreationTime, c.creation);
    EXPECT_EQ(item->ParentPtr, parent);
    ProcessItem found;
    EXPECT_EQ(FindProcessAtTime(local, 200, Ft(40), found), c.creation == Ft(30));
  }
}

// Insert names a parent the system could no longer name after the record it links to.
TEST_F(EngineTest, UnknownParentKeyIsTakenFromTheLinkedParent) {
  struct Case {
    const char* name;
    uint64_t given;
    uint64_t parentSeconds;  // the live record holding the parent id
    uint64_t expected;
  };
  const Case cases[] = {
      {"unknown, parent linked", kAllOnes, 10, 100 ^ Ft(10)},
      {"unknown, holder younger than the child", kAllOnes, 30, kAllOnes},
      {"given by whoever filled it", 1234, 10, 1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(100, 4, Ft(c.parentSeconds));
    ASSERT_NE(local.InsertRecord(100, 4, 100 ^ Ft(c.parentSeconds)), nullptr);
    seam.AddProcess(200, 100, Ft(20));
    ProcessItem* child = local.AllocateItem();
    child->ProcessId = 200;
    child->ParentProcessId = 100;
    child->ParentProcessUid = c.given;
    ASSERT_EQ(local.Insert(child), 1);
    // A parent created at 10 s is linked and hands over its key, 100 ^ Ft(10). One created at 30 s
    // is younger than the child from 20 s, so no link is made and the key stays unknown. The given
    // 1234 stays even though a parent is linked.
    EXPECT_EQ(child->ParentProcessUid, c.expected);
  }
}

TEST_F(EngineTest, InsertRefusesNullAndRecordsAlreadyInTheTree) {
  EXPECT_EQ(engine.Insert(nullptr), 0);
  ASSERT_EQ(Start(100, 4, 10), 1);
  ASSERT_EQ(Start(200, 100, 20), 1);
  ProcessItem* parent = Live(100);
  ProcessItem* child = Live(200);
  child->IsLive = 0;  // so the duplicate check alone would not refuse it
  // Linking a record that already sits in the list would damage its neighbours' links and count it
  // twice as a child of its parent.
  EXPECT_EQ(engine.Insert(child), 0);
  EXPECT_EQ(child->ParentPtr, parent);
  EXPECT_EQ(parent->ChildCount, 1);
  EXPECT_EQ(engine.GetNodeCount(), 2);
  EXPECT_EQ(engine.Items().size(), 2u);
}

// The exception strikes while Insert reads the times. Nothing half done may remain: the record
// still points at itself, the parent has gained no child, and the lock is free for the next call.
TEST_F(EngineTest, FailureInsideInsertIsReportedAndLeavesTreeAndLockAlone) {
  ASSERT_EQ(Start(100, 4, 10), 1);
  TraceCapture trace(g_TraceEngine);
  seam.AddProcess(200, 100, Ft(20));
  seam.ThrowOn(SeamCall::QueryProcessTimes);
  ProcessItem* item = engine.AllocateItem();
  item->ProcessId = 200;
  item->ParentProcessId = 100;
  EXPECT_EQ(engine.Insert(item), 0);
  EXPECT_EQ(trace.Text(), L"_Insert 执行异常");
  EXPECT_EQ(item->Link.Flink, &item->Link);
  EXPECT_EQ(engine.GetNodeCount(), 1);
  EXPECT_EQ(Live(100)->ChildCount, 0);
  EXPECT_TRUE(LockIsFree(engine));
  // A failed insertion leaves the record with the caller, just as a refusal does.
  engine.ReleaseItem(item);
  EXPECT_EQ(engine.GetAllocatedCount(), 1);
}

TEST_F(EngineTest, LiveAndUidLookupsCopyTheMatchingRecord) {
  ASSERT_EQ(Start(100, 4, 10, L"first"), 1);
  ASSERT_EQ(Start(100, 12, 11, L"second"), 1);  // same id, other parent: both live
  ASSERT_EQ(Start(300, 4, 12, L"exited"), 1);
  ASSERT_EQ(Start(400, kUnknown, 13, L"orphan"), 1);
  ProcessItem* exited = Live(300);
  exited->IsLive = 0;
  exited->ExitTime = Ft(40);

  struct Case {
    const char* name;
    std::function<bool(ProcessItem&)> lookup;
    const wchar_t* found;  // null: nothing
  };
  const Case cases[] = {
      {"live id: the newest holder", [&](ProcessItem& o) { return FindLiveProcess(engine, 100, o); }, L"second"},
      {"live id: exited is not live", [&](ProcessItem& o) { return FindLiveProcess(engine, 300, o); }, nullptr},
      {"uid finds exited", [&](ProcessItem& o) { return FindProcessByUid(engine, 300 ^ Ft(12), o); }, L"exited"},
      {"uid unknown", [&](ProcessItem& o) { return FindProcessByUid(engine, 12345, o); }, nullptr},
      {"with parent 4", [&](ProcessItem& o) { return FindLiveProcessWithParent(engine, 100, 4, o); }, L"first"},
      {"with parent 12", [&](ProcessItem& o) { return FindLiveProcessWithParent(engine, 100, 12, o); }, L"second"},
      {"with other parent", [&](ProcessItem& o) { return FindLiveProcessWithParent(engine, 100, 99, o); }, nullptr},
      {"unknown key parent matches known",
       [&](ProcessItem& o) { return FindLiveProcessWithParent(engine, 100, kUnknown, o); }, nullptr},
      {"record with unknown parent matches any",
       [&](ProcessItem& o) { return FindLiveProcessWithParent(engine, 400, 77, o); }, L"orphan"},
      {"with parent of exited", [&](ProcessItem& o) { return FindLiveProcessWithParent(engine, 300, 4, o); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessItem out;
    out.ProcessPath = L"untouched";
    const bool found = c.lookup(out);
    EXPECT_EQ(found, c.found != nullptr);
    EXPECT_EQ(out.ProcessPath, c.found ? c.found : L"untouched");
  }

  ProcessItem copy;
  ASSERT_TRUE(FindProcessByUid(engine, 300 ^ Ft(12), copy));
  EXPECT_EQ(copy.ExitTime, Ft(40));
  EXPECT_EQ(copy.IsLive, 0);
  EXPECT_EQ(copy.CreationTime, Ft(12));
  EXPECT_EQ(copy.Link.Flink, &copy.Link) << "a copy carries no place in the list";
}

// Record holding id 50 over time: A lived 10..20, B 30..40, C runs since 50 (seconds).
class AtTimeTest : public EngineTest {
 protected:
  void SetUp() override {
    AddExited(L"A", 10, 20);
    AddExited(L"B", 30, 40);
    ASSERT_EQ(Start(50, 4, 50, L"C"), 1);
  }
  void AddExited(const wchar_t* name, uint64_t created, uint64_t exited) {
    ASSERT_EQ(Start(50, 4, created, name), 1);
    ProcessItem* item = Live(50);
    item->IsLive = 0;
    item->ExitTime = Ft(exited);
  }
  std::wstring At(uint64_t time) {
    ProcessItem out;
    return FindProcessAtTime(engine, 50, time, out) ? out.ProcessPath.str() : L"-";
  }
};

TEST_F(AtTimeTest, ChoosesTheRecordWhoseLifetimeCoversTheTime) {
  const uint64_t now = seam.Now();
  struct Case {
    uint64_t time;
    const wchar_t* expected;
  };
  const Case cases[] = {
      {Ft(5), L"-"},     {Ft(10), L"A"},  {Ft(15), L"A"},  {Ft(20), L"A"},
      {Ft(25), L"-"},    {Ft(35), L"B"},  {Ft(40), L"B"},  {Ft(45), L"-"},
      {Ft(50), L"C"},    {Ft(60), L"C"},  {now - 1, L"C"},
      {0, L"C"},         {now, L"C"},     {now + ScriptedSeam::kSecond, L"C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "time " << c.time);
    EXPECT_EQ(At(c.time), c.expected);
  }
  ProcessItem out;
  EXPECT_FALSE(FindProcessAtTime(engine, 51, 0, out));
}

// With no live holder, time 0 falls back to the exited record created last: C from 50 s, then B
// from 30 s once C is moved to 5 s. A definite time still needs a lifetime around it, so 65 s
// gives nothing.
TEST_F(AtTimeTest, WithoutALiveHolderTheLatestCreatedExitedRecordWins) {
  ProcessItem* c = Live(50);
  c->IsLive = 0;
  c->ExitTime = Ft(60);
  EXPECT_EQ(At(0), L"C");
  EXPECT_EQ(At(Ft(55)), L"C");
  EXPECT_EQ(At(Ft(65)), L"-");
  c->CreationTime = Ft(5);  // now the oldest, though first in list order
  EXPECT_EQ(At(0), L"B");
  c->CreationTime = Ft(30);  // ties with B: the first in list order (C, newest) wins
  EXPECT_EQ(At(0), L"C");
}

TEST_F(EngineTest, AtTimeNeverChoosesARecordOfUnknownBirthForATime) {
  ASSERT_EQ(Start(4, 0, 0, L"System"), 1);  // ids below 8 get creation time 0
  ASSERT_EQ(Live(4)->CreationTime, 0u);
  ProcessItem out;
  EXPECT_FALSE(FindProcessAtTime(engine, 4, Ft(100), out));
  EXPECT_TRUE(FindProcessAtTime(engine, 4, 0, out));
  EXPECT_EQ(out.ProcessPath, L"System");
}

TEST_F(EngineTest, AtTimeLookupFailureAnswersFalseAndFreesTheLock) {
  ASSERT_EQ(Start(100, 4, 10), 1);
  seam.ThrowOn(SeamCall::SystemTimeNow);
  ProcessItem out;
  EXPECT_FALSE(FindProcessAtTime(engine, 100, 0, out));
  EXPECT_TRUE(LockIsFree(engine));
  EXPECT_TRUE(FindProcessAtTime(engine, 100, 0, out));
}

// Host threads ask while the worker changes the tree: every answer is a whole, consistent copy.
TEST_F(EngineTest, LookupsAndChainsRunBesideChanges) {
  auto pathOf = [](uint32_t pid) { return L"C:\\p" + std::to_wstring(pid) + L".exe"; };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, found{0}, reading{0};
  std::vector<std::thread> readers;
  for (uint32_t r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      ++reading;
      for (uint32_t i = r; !stop; ++i) {
        const uint32_t pid = 8 + 4 * (i % 40);
        ProcessItem out;
        if (FindLiveProcess(engine, pid, out)) {
          ++found;
          if (out.ProcessId != pid || out.ProcessPath != pathOf(pid)) ++wrong;
        }
        ProcessItemArray chain;
        if (GetProcessChain(engine, pid, chain)) {
          for (size_t k = 0; k + 1 < chain.size(); ++k)
            if (chain[k + 1].ProcessId != chain[k].ParentProcessId) ++wrong;
          for (const ProcessItem& item : chain)
            if (item.ProcessPath != pathOf(item.ProcessId)) ++wrong;
        }
      }
    });
  }
  // The changes begin once every reader runs, however slowly a loaded machine starts them.
  while (reading < 3) std::this_thread::yield();
  uint32_t lcg = 7;
  // Until the readers have met a record at least once, however late they get going.
  for (int step = 0; step < 1500 || (found == 0 && step < 1000000); ++step) {
    lcg = lcg * 1103515245u + 12345u;
    const uint32_t pid = 8 + 4 * ((lcg >> 16) % 40);
    const uint32_t parent = 8 + 4 * ((lcg >> 8) % 40);
    switch (step % 4) {
      case 0:
      case 1:
        Start(pid, parent, 10 + step, pathOf(pid).c_str());
        break;
      case 2:
        seam.RemoveProcess(pid);
        engine.SetUnlive(pid, parent);
        break;
      case 3:
        seam.Advance(20);
        engine.ClearDeadItem(60);
        break;
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(found, 0);
}

// Texts of a megabyte have pages of their own, so under Windows whether they were freed shows in
// the address space; natively the leak checker sees what the unload case would leave. At process
// exit the records stay: other threads may have stopped inside the tree.
TEST_F(EngineTest, DestroyingAnEngineFreesItsRecordsUnlessTheProcessIsEnding) {
  const struct {
    const char* name;
    bool processExiting;
  } cases[] = {{"module unloaded", false}, {"process ending (memory left to it on purpose)", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#ifndef _WIN32
    if (c.processExiting) continue;  // a leak on purpose, which the leak checker would report
#endif
    seam.AddProcess(300, 4, Ft(10));
    seam.AddProcess(301, 300, Ft(20));
    auto own = std::make_unique<TestEngine>();
    ProcessItem* parent = own->AllocateItem();
    parent->ProcessId = 300;
    parent->ParentProcessId = 4;
    parent->ProcessPath = std::wstring(1 << 20, L'p');
    ASSERT_EQ(own->Insert(parent), 1);
    ProcessItem* child = own->AllocateItem();
    child->ProcessId = 301;
    child->ParentProcessId = 300;
    child->ProcessCommandLine = std::wstring(1 << 20, L'c');
    ASSERT_EQ(own->Insert(child), 1);
    ASSERT_EQ(child->ParentPtr, parent);
#ifdef _WIN32
    const wchar_t* texts[] = {parent->ProcessPath.data(), child->ProcessCommandLine.data()};
    ASSERT_TRUE(Committed(texts[0]) && Committed(texts[1]));
#endif

    vex::NoteModuleDetach(c.processExiting);
    own.reset();
    vex::NoteModuleDetach(false);
#ifdef _WIN32
    for (const wchar_t* text : texts) EXPECT_EQ(Committed(text), c.processExiting);
#endif
  }
}

TEST(EngineInstance, OneEngineForAllThreads) {
  std::vector<CZuProcessEnvLibrary*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element, and the vector was sized beforehand and does not
  // move, so no lock is needed. The reference names the element, not the loop variable, and stays
  // valid after the loop step.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &CZuProcessEnvLibrary::Instance(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<CZuProcessEnvLibrary*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(seen[0], &CZuProcessEnvLibrary::Instance());
}

}  // namespace
