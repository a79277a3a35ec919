// The initial population over a scripted system: the candidate rules of both roads, the choice
// between them and their lines, the insertion and linking passes, and a second run.
// This file also replaces the program's operator new, so that a test can make the k-th
// allocation of its thread fail.
#define VEX_REPLACE_OPERATOR_NEW
#include "common/failing_allocations.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/process_figures.h"
#include "common/scripted_seam.h"
#include "common/trace_capture.h"
#include "digests/file_digests.h"
#include "engine/engine_fixture.h"
#include "engine/population.h"
#include "module/wiring.h"
#include "module/wmi_row.h"
#include "probes/common_startup.h"
#include "support/system_seam.h"
#include "support/trace_streams.h"
#include "support/time_text.h"
#include "tests/reference/record_forms.h"

namespace {

constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// What the scripted enumerations and the image-path probe answer.
struct FakeSystem {
  bool wmiWorks = true;
  std::vector<WmiProcessRow> rows;
  bool apiWorks = true;
  std::vector<uint32_t> ids;
  std::map<uint32_t, std::wstring> paths;
  int throwOnPathCall = -1;  // the image-path call (counting from 0) that throws
  int wmiCalls = 0, apiCalls = 0, pathCalls = 0;
  uint32_t apiSizeOffered = 0;
};

FakeSystem* g_Fake = nullptr;

// The system's image attributes and redirection switch, with the fake's enumerations and paths.
PopulationSource FakeSource() {
  PopulationSource source = ZuSystemPopulationSource();
  source.EnumerateWmi = [](std::vector<WmiProcessRow>& rows) {
    ++g_Fake->wmiCalls;
    if (!g_Fake->wmiWorks) return 0;
    rows = g_Fake->rows;
    return 1;
  };
  source.EnumerateApi = [](uint32_t* ids, uint32_t& size) -> uint32_t {
    ++g_Fake->apiCalls;
    g_Fake->apiSizeOffered = size;
    if (!g_Fake->apiWorks) {
      size = 0;
      return 0;
    }
    uint32_t n = 0;
    for (uint32_t id : g_Fake->ids) {
      if ((n + 1) * sizeof(uint32_t) > size) break;
      ids[n++] = id;
    }
    size = n * sizeof(uint32_t);
    return n;
  };
  source.ImagePath = [](uint32_t pid, std::wstring& text) {
    if (g_Fake->pathCalls++ == g_Fake->throwOnPathCall) throw std::bad_alloc();
    auto it = g_Fake->paths.find(pid);
    if (it == g_Fake->paths.end()) return false;
    text = it->second;
    return true;
  };
  return source;
}

// A record's place in the tree, as a comparable value.
struct Shape {
  uint32_t pid;
  uint32_t parentPid;    // ParentProcessId field
  uint32_t linkedTo;     // the pid ParentPtr points at, or kUnknown
  int32_t childCount;
  bool operator==(const Shape& o) const {
    return pid == o.pid && parentPid == o.parentPid && linkedTo == o.linkedTo && childCount == o.childCount;
  }
};

std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "{" << s.pid << " parent " << s.parentPid << " linked " << s.linkedTo << " children " << s.childCount
            << "}";
}

class PopulationTest : public EngineTest {
 protected:
  void SetUp() override { g_Fake = &fake; }
  void TearDown() override { g_Fake = nullptr; }

  std::vector<Shape> Shapes() {
    std::vector<Shape> out;
    engine.ForEachItem([&](ProcessItem& item) {
      out.push_back({item.ProcessId, item.ParentProcessId, item.ParentPtr ? item.ParentPtr->ProcessId : kUnknown,
                     item.ChildCount});
    });
    return out;
  }
  ProcessItem* Any(uint32_t pid) {
    ProcessItem* found = nullptr;
    engine.ForEachItem([&](ProcessItem& item) {
      if (!found && item.ProcessId == pid) found = &item;
    });
    return found;
  }

  // A first run over `script` that finds 200 under 100; then 200 ends unseen and runs again
  // under 100, now with a child 300, which the script says for the next run.
  void ScriptReusedId(TestEngine& local, FakeSystem& script) {
    g_Fake = &script;
    seam.AddProcess(100, 4, Ft(10));
    seam.AddProcess(200, 100, Ft(20));
    seam.RemoveProcess(300);
    script.rows = {Row(100, 4, L"C:\\init.exe"), Row(200, 100, L"C:\\old.exe")};
    script.ids = {100, 200};
    script.paths = {{100, L"C:\\init.exe"}, {200, L"C:\\old.exe"}};
    ASSERT_EQ(1, local.EnumInitialize(source));

    seam.AddProcess(200, 100, Ft(50));
    seam.AddProcess(300, 200, Ft(60));
    script.rows = {Row(100, 4, L"C:\\init.exe"), Row(200, 100, L"C:\\new.exe"), Row(300, 200, L"C:\\child.exe")};
    script.ids = {100, 200, 300};
    script.paths = {{100, L"C:\\init.exe"}, {200, L"C:\\new.exe"}, {300, L"C:\\child.exe"}};
  }

  FakeSystem fake;
  const PopulationSource source = FakeSource();
};

TEST_F(PopulationTest, WmiRoadBuildsCandidatesByTheRowRules) {
  seam.AddProcess(100, 4, Ft(10));
  seam.AddProcess(200, 100, Ft(20));
  seam.AddProcess(300, 200, Ft(30));
  fake.rows = {
      Row(0, 0, L"System Idle Process"),
      Row(4, 0, L"System"),
      Row(100, 4),  // no path from WMI: the probe gives it
      Row(200, 100, L"C:\\apps\\shell.exe", L"shell.exe -x"),
      Row(kUnknown, 100, L"C:\\apps\\ghost.exe"),  // WMI gave no id: skipped
      Row(300, 200),  // no path anywhere: inserted all the same
  };
  fake.paths = {{100, L"C:\\apps\\init.exe"}};
  TraceCapture trace(g_TraceEngine);

  EXPECT_EQ(1, engine.EnumInitialize(source));
  EXPECT_EQ(0, fake.apiCalls);
  EXPECT_EQ(L"", trace.Text());

  // Newest first; 100 hangs below the system process (created at 0), which is not below the
  // idle process (both at 0); the idle process is its own parent id and stays a root.
  const std::vector<Shape> expected = {
      {300, 200, 200, 0}, {200, 100, 100, 1}, {100, 4, 4, 1}, {4, 0, kUnknown, 1}, {0, 0, kUnknown, 0},
  };
  EXPECT_EQ(expected, Shapes());
  EXPECT_EQ(5, engine.GetNodeCount());

  ProcessItem* idle = Any(0);
  ProcessItem* system = Any(4);
  ProcessItem* init = Any(100);
  ProcessItem* shell = Any(200);
  ProcessItem* leaf = Any(300);
  ASSERT_TRUE(idle && system && init && shell && leaf);

  EXPECT_EQ(~uint64_t{0}, idle->ProcessUid);
  EXPECT_EQ(~uint64_t{0} ^ 4, system->ProcessUid);
  EXPECT_EQ(200 ^ Ft(20), shell->ProcessUid);
  EXPECT_EQ(0u, system->CreationTime);
  EXPECT_EQ(Ft(10), init->CreationTime);
  EXPECT_EQ(L"System", system->ProcessPath);
  EXPECT_EQ(L"C:\\apps\\init.exe", init->ProcessPath);
  EXPECT_EQ(L"shell.exe -x", shell->ProcessCommandLine);
  EXPECT_EQ(L"", leaf->ProcessPath);
  for (ProcessItem* item : {idle, system, init, shell, leaf}) {
    SCOPED_TRACE(item->ProcessId);
    EXPECT_EQ(1, item->IsLive);
    EXPECT_EQ(L"", item->ProcessWorkDirectory);
  }
  // Only ordinary processes with a path get the file attributes and the creation text.
  EXPECT_EQ(L"", system->ProcessCreationTime);
  EXPECT_EQ(L"", leaf->ProcessCreationTime);
  EXPECT_EQ(ZuFileTimeToText(Ft(20)), shell->ProcessCreationTime);

  // The linking pass hands the parent's texts and key down.
  EXPECT_EQ(shell->ProcessUid, leaf->ParentProcessUid);
  EXPECT_EQ(L"C:\\apps\\shell.exe", leaf->ParentProcessPath);
  EXPECT_EQ(L"shell.exe -x", leaf->ParentProcessCommandLine);
  EXPECT_EQ(L"C:\\apps\\init.exe", shell->ParentProcessPath);
}

// The creation time a record goes in with comes from the same look as its key, and is what the
// insertion's own look would give, on both roads and in every state a process can be found in.
TEST_F(PopulationTest, CreationTimeFromTheKeysLookIsTheInsertionsOwn) {
  seam.AddProcess(100, 4, Ft(10));
  seam.AddProcess(200, 4, Ft(20)).timesReadable = false;
  seam.AddProcess(300, 4, Ft(30)).openable = false;
  seam.AddProcess(400, 4, ~uint64_t{0});
  seam.AddProcess(4, 0, Ft(1));
  const uint32_t pids[] = {4, 100, 200, 300, 400};
  // The plain way: the key's look, then a second look at insertion (the key when it cannot tell).
  std::map<uint32_t, uint64_t> want;
  for (uint32_t pid : pids) {
    uint64_t creation = ZuGetProcessCreationTime(pid);
    if (creation == ~uint64_t{0}) creation = ZuCreationTimeFromUid(ZuGetProcessUid(pid), pid, seam.Now());
    want[pid] = creation;
  }
  for (bool wmi : {true, false}) {
    SCOPED_TRACE(wmi ? "WMI road" : "process-id road");
    TestEngine local;
    fake = FakeSystem{};
    fake.wmiWorks = wmi;
    for (uint32_t pid : pids) {
      const std::wstring path = L"C:\\p" + std::to_wstring(pid) + L".exe";
      fake.rows.push_back(Row(pid, 4, path.c_str()));
      fake.ids.push_back(pid);
      fake.paths[pid] = path;
    }
    ASSERT_EQ(1, local.EnumInitialize(source));
    for (uint32_t pid : pids) {
      SCOPED_TRACE(pid);
      ProcessItem item;
      ASSERT_TRUE(FindLiveProcess(local, pid, item));
      EXPECT_EQ(item.CreationTime, want[pid]);
    }
  }
}

TEST_F(PopulationTest, ProcessIdRoadWhenWmiFails) {
  seam.AddProcess(100, 4, Ft(10));
  seam.AddProcess(200, 100, Ft(20));
  seam.AddProcess(300, 200, Ft(30));
  seam.SetUnopenable(400);
  fake.wmiWorks = false;
  fake.ids = {0, 4, 100, 200, 300, 400};
  // The idle process and 300 have no readable image; 400 cannot even be opened.
  fake.paths = {{4, L"System"}, {100, L"C:\\apps\\init.exe"}, {200, L"C:\\apps\\shell.exe"}, {400, L"C:\\x.exe"}};
  TraceCapture trace(g_TraceEngine);

  EXPECT_EQ(1, engine.EnumInitialize(source));
  EXPECT_EQ(L"ZuEnumProcessForWmi 进程枚举失败！！！_EnumInitializeForWmi 失败！尝试用API枚举！", trace.Text());
  EXPECT_EQ(8000u, fake.apiSizeOffered);

  const std::vector<Shape> expected = {
      {400, kUnknown, kUnknown, 0}, {200, 100, 100, 0}, {100, 4, 4, 1}, {4, kUnknown, kUnknown, 1},
  };
  EXPECT_EQ(expected, Shapes());
  ProcessItem* shell = Any(200);
  ASSERT_NE(nullptr, shell);
  EXPECT_EQ(L"", shell->ProcessCommandLine);
  EXPECT_EQ(200 ^ Ft(20), shell->ProcessUid);
  EXPECT_EQ(~uint64_t{0}, Any(400)->CreationTime);
}

TEST_F(PopulationTest, BothRoadsFailing) {
  fake.wmiWorks = false;
  fake.apiWorks = false;
  TraceCapture trace(g_TraceEngine);
  EXPECT_EQ(0, engine.EnumInitialize(source));
  EXPECT_EQ(
      L"ZuEnumProcessForWmi 进程枚举失败！！！_EnumInitializeForWmi 失败！尝试用API枚举！"
      L"EnumInitialize失败，两种枚举方法远均的失败！",
      trace.Text());
  EXPECT_EQ(0, engine.GetNodeCount());
  EXPECT_EQ(0, engine.GetAllocatedCount());
}

TEST_F(PopulationTest, WmiWithoutRowsIsSuccessAndTheOtherRoadIsNotTried) {
  fake.ids = {100};
  fake.paths = {{100, L"C:\\apps\\init.exe"}};
  EXPECT_EQ(1, engine.EnumInitialize(source));
  EXPECT_EQ(0, fake.apiCalls);
  EXPECT_EQ(0, engine.GetNodeCount());
}

TEST_F(PopulationTest, ProcessIdRoadConsidersTheFirstTwoThousandIds) {
  fake.wmiWorks = false;
  for (uint32_t i = 0; i < 2500; ++i) {
    const uint32_t pid = 1000 + 4 * i;
    fake.ids.push_back(pid);
    fake.paths[pid] = L"C:\\missing\\p.exe";
  }
  EXPECT_EQ(1, engine.EnumInitialize(source));
  EXPECT_EQ(2000, engine.GetNodeCount());
  EXPECT_NE(nullptr, Live(1000 + 4 * 1999));
  EXPECT_EQ(nullptr, Live(1000 + 4 * 2000));
}

TEST_F(PopulationTest, ASecondRunWithNothingChangedChangesNothing) {
  seam.AddProcess(100, 4, Ft(10));
  seam.AddProcess(200, 100, Ft(20));
  fake.rows = {Row(4, 0, L"System"), Row(100, 4, L"C:\\apps\\init.exe"), Row(200, 100, L"C:\\apps\\shell.exe")};
  ASSERT_EQ(1, engine.EnumInitialize(source));
  const std::vector<Shape> first = Shapes();
  const LONG allocated = engine.GetAllocatedCount();

  ASSERT_EQ(1, engine.EnumInitialize(source));
  EXPECT_EQ(first, Shapes());
  EXPECT_EQ(allocated, engine.GetAllocatedCount());
  EXPECT_EQ(3, engine.GetNodeCount());
}

TEST_F(PopulationTest, SecondRunLinksRootsThatCameInByEvent) {
  seam.AddProcess(100, 4, Ft(10));
  fake.rows = {Row(100, 4, L"C:\\apps\\init.exe")};
  ASSERT_EQ(1, engine.EnumInitialize(source));

  // Between the runs, two children of 150 arrive by event before 150 is known: both roots,
  // one of them has exited since. Each carries texts and a key of its own.
  for (uint32_t pid : {200u, 210u}) {
    seam.AddProcess(pid, 150, Ft(pid / 10));
    ProcessItem* item = engine.AllocateItem();
    item->ProcessId = pid;
    item->ParentProcessId = 150;
    item->ProcessUid = pid ^ Ft(pid / 10);
    item->ProcessPath = L"C:\\apps\\child.exe";
    item->ParentProcessPath = L"stale path";
    item->ParentProcessCommandLine = L"stale command line";
    item->ParentProcessUid = 77;
    ASSERT_EQ(1, engine.Insert(item));
  }
  ASSERT_EQ(1, engine.SetUnlive(210, 150));
  ASSERT_EQ(nullptr, Any(200)->ParentPtr);

  seam.AddProcess(150, 100, Ft(15));
  fake.rows = {Row(100, 4, L"C:\\apps\\init.exe"), Row(150, 100, L"C:\\apps\\svc.exe", L"svc --run"),
               Row(200, 150, L"C:\\apps\\child.exe")};
  ASSERT_EQ(1, engine.EnumInitialize(source));

  const std::vector<Shape> expected = {
      {150, 100, 100, 2}, {210, 150, 150, 0}, {200, 150, 150, 0}, {100, 4, kUnknown, 1},
  };
  EXPECT_EQ(expected, Shapes());
  ProcessItem* parent = Any(150);
  for (uint32_t pid : {200u, 210u}) {
    SCOPED_TRACE(pid);
    ProcessItem* child = Any(pid);
    EXPECT_EQ(parent->ProcessUid, child->ParentProcessUid);
    EXPECT_EQ(L"C:\\apps\\svc.exe", child->ParentProcessPath);
    EXPECT_EQ(L"svc --run", child->ParentProcessCommandLine);
    EXPECT_EQ(parent->ProcessSignName, child->ParentProcessSignName);
    EXPECT_EQ(parent->ProcessHash, child->ParentProcessHash);
  }
}

TEST_F(PopulationTest, AParentIdNowHeldByAYoungerProcessLinksNothing) {
  seam.AddProcess(200, 100, Ft(20));
  seam.AddProcess(100, 4, Ft(50));  // the id was reused after 200 started
  fake.rows = {Row(100, 4, L"C:\\apps\\new.exe"), Row(200, 100, L"C:\\apps\\old-child.exe")};
  ASSERT_EQ(1, engine.EnumInitialize(source));
  const std::vector<Shape> expected = {{200, 100, kUnknown, 0}, {100, 4, kUnknown, 0}};
  EXPECT_EQ(expected, Shapes());
  EXPECT_EQ(~uint64_t{0}, Any(200)->ParentProcessUid);
}

// Between two runs the process 200 ended unseen and a new process of the same parent took
// its id, then started a child. The second run replaces the stale record on either road.
TEST_F(PopulationTest, AReusedIdUnderTheSameParentReplacesTheStaleRecord) {
  for (bool wmi : {true, false}) {
    SCOPED_TRACE(wmi ? "WMI" : "process ids");
    TestEngine local;
    FakeSystem script;
    script.wmiWorks = wmi;
    ScriptReusedId(local, script);
    if (HasFatalFailure()) return;
    ASSERT_EQ(1, local.EnumInitialize(source));

    EXPECT_EQ(4, local.GetNodeCount());
    ProcessItem found;
    ASSERT_TRUE(FindLiveProcessWithParent(local, 200, 100, found));
    EXPECT_EQ(L"C:\\new.exe", found.ProcessPath);
    EXPECT_EQ(200 ^ Ft(50), found.ProcessUid);
    ASSERT_TRUE(FindProcessByUid(local, 200 ^ Ft(20), found));
    EXPECT_EQ(0, found.IsLive);
    EXPECT_EQ(Ft(50), found.ExitTime);
    ASSERT_TRUE(FindLiveProcess(local, 300, found));
    EXPECT_EQ(L"C:\\new.exe", found.ParentProcessPath);
    EXPECT_EQ(200 ^ Ft(50), found.ParentProcessUid);
    g_Fake = &fake;
  }
}

// The second run of the case above with its k-th allocation failing, for every k it reaches:
// the tree stays whole, and id 200 keeps exactly one live record, the stale one or the new one
// that retired it, never neither.
TEST_F(PopulationTest, EachAllocationOfARunThatReplacesAStaleRecordFailsInTurn) {
  for (bool wmi : {true, false}) {
    for (bool persistent : {false, true}) {
      for (long k = 1;; ++k) {
        SCOPED_TRACE(testing::Message() << (wmi ? "WMI" : "process ids") << ", allocation " << k
                                        << (persistent ? " on" : ""));
        TestEngine local;
        FakeSystem script;
        script.wmiWorks = wmi;
        ScriptReusedId(local, script);
        if (HasFatalFailure()) return;
        bool failed = false;
        bool escaped = false;
        {
          FailingAllocation failing(k, persistent);
          try {
            local.EnumInitialize(source);
          } catch (...) {
            escaped = true;
          }
          failing.Disarm();
          failed = failing.Failed();
        }
        g_Fake = &fake;
        EXPECT_FALSE(escaped);
        EXPECT_EQ(TreeFault(local), "");
        int live200 = 0;
        local.ForEachItem([&](ProcessItem& item) { live200 += item.ProcessId == 200 && item.IsLive != 0; });
        EXPECT_EQ(live200, 1);
        if (!failed) {
          EXPECT_EQ(4, local.GetNodeCount());
          break;
        }
        if (testing::Test::HasFailure()) return;
      }
    }
  }
}

TEST_F(PopulationTest, AnExceptionWhileBuildingCandidatesKeepsTheOnesBuilt) {
  for (uint32_t pid : {100u, 200u, 300u, 400u}) seam.AddProcess(pid, 4, Ft(pid / 10));
  struct Case {
    const char* road;
    bool wmiWorks;
  };
  for (const Case& c : {Case{"WMI", true}, Case{"process ids", false}}) {
    SCOPED_TRACE(c.road);
    TestEngine local;
    FakeSystem script;
    script.wmiWorks = c.wmiWorks;
    // 100 carries its path, 200 gets it from the first probe call, the second call throws.
    script.rows = {Row(100, 4, L"C:\\a.exe"), Row(200, 4), Row(300, 4), Row(400, 4, L"C:\\d.exe")};
    script.ids = {200, 300, 400};
    script.paths = {{100, L"C:\\a.exe"}, {200, L"C:\\b.exe"}, {300, L"C:\\c.exe"}, {400, L"C:\\d.exe"}};
    script.throwOnPathCall = 1;
    g_Fake = &script;
    EXPECT_EQ(1, local.EnumInitialize(source));
    std::vector<uint32_t> pids;
    local.ForEachItem([&](ProcessItem& item) { pids.push_back(item.ProcessId); });
    const std::vector<uint32_t> expected = c.wmiWorks ? std::vector<uint32_t>{200, 100} : std::vector<uint32_t>{200};
    EXPECT_EQ(expected, pids);
    g_Fake = &fake;
  }
}

TEST_F(PopulationTest, FileAttributesOnlyForOrdinaryProcessesWithAPath) {
  wchar_t self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  ASSERT_TRUE(GetFileAttributesExW(self, GetFileExInfoStandard, &data));
  const uint64_t size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;

  seam.AddProcess(500, 4, Ft(5));
  fake.rows = {Row(8, 4, self), Row(500, 4, self)};
  ASSERT_EQ(1, engine.EnumInitialize(source));

  ProcessItem* ordinary = Any(500);
  ProcessItem* system = Any(8);
  ASSERT_TRUE(ordinary && system);
  EXPECT_EQ(size, ordinary->ProcessFileSize);
  EXPECT_EQ(ComputeFileMd5(self), ordinary->ProcessHash);
  EXPECT_EQ(32u, ordinary->ProcessHash.size());
  EXPECT_EQ(32u, ordinary->ProcessImpHash.size());
  EXPECT_EQ(ZuFileTimeToText((uint64_t{data.ftCreationTime.dwHighDateTime} << 32) | data.ftCreationTime.dwLowDateTime),
            ordinary->ProcessFileCreationTime);
  EXPECT_EQ(ZuFileTimeToText((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime),
            ordinary->ProcessFileChangeTime);
  EXPECT_EQ(ZuFileTimeToText(Ft(5)), ordinary->ProcessCreationTime);

  EXPECT_EQ(0u, system->ProcessFileSize);
  EXPECT_EQ(L"", system->ProcessHash);
  EXPECT_EQ(L"", system->ProcessImpHash);
  EXPECT_EQ(L"", system->ProcessFileCreationTime);
  EXPECT_EQ(L"", system->ProcessCreationTime);
}

// The system's image-name query, each of its calls refused in turn, on either road: the WMI
// road keeps the row without a path, the process-id road leaves the process to the events, and
// no process handle stays open.
TEST_F(PopulationTest, EachRefusedImageNameCallOnEitherRoad) {
  const uint32_t self = GetCurrentProcessId();
  wchar_t selfPath[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameW(nullptr, selfPath, MAX_PATH), 0u);
  seam.AddProcess(self, 4, Ft(5));
  fake.rows = {Row(self, 4)};
  fake.ids = {self};
  PopulationSource probing = source;
  probing.ImagePath = ZuSystemPopulationSource().ImagePath;

  const struct {
    const char* name;
    bool wmiWorks;
    bool keptWithoutPath;
  } roads[] = {{"WMI", true, true}, {"process ids", false, false}};
  const struct {
    vex::ImageCall kind;
    const char* name;
  } kinds[] = {{vex::ImageCall::OpenProcess, "open"}, {vex::ImageCall::ProcessImageName, "name"}};
  const unsigned long handles = OwnProcessHandleCount();
  for (const auto& road : roads) {
    fake.wmiWorks = road.wmiWorks;
    for (const auto& kind : kinds) {
      int refused = 0;
      for (int n = 0;; ++n) {
        SCOPED_TRACE(testing::Message() << road.name << ", " << kind.name << " call " << n);
        bool refusedOne = false, inserted = false;
        int nodes = 0;
        ProcessItem item;
        {
          TestEngine local;
          RefusedImageCall refusal(kind.kind, n);
          ASSERT_EQ(1, local.EnumInitialize(probing));
          refusedOne = refusal.Refused();
          inserted = FindLiveProcess(local, self, item);
          nodes = local.GetNodeCount();
        }
        EXPECT_EQ(OwnProcessHandleCount(), handles);
        if (!refusedOne) {
          ASSERT_TRUE(inserted);
          EXPECT_EQ(0, _wcsicmp(item.ProcessPath.c_str(), selfPath));
          EXPECT_EQ(ComputeFileMd5(selfPath), item.ProcessHash);
          break;
        }
        ++refused;
        EXPECT_EQ(road.keptWithoutPath, inserted);
        EXPECT_EQ(nodes, road.keptWithoutPath ? 1 : 0);
        if (inserted) {
          EXPECT_EQ(L"", item.ProcessPath);
          EXPECT_EQ(L"", item.ProcessHash);
        }
        if (testing::Test::HasFailure()) return;
      }
      EXPECT_GT(refused, 0) << road.name << " makes a " << kind.name << " call";
    }
  }
}

uint64_t FileSize(const wchar_t* path) {
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(path, GetFileExInfoStandard, &data)) return 0;
  return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

TEST_F(PopulationTest, ImageFilesAreReadWithRedirectionOff) {
  // The switch works once the start-up has looked its entries up, as Init does first.
  ZuInitilaizeCommon();
  // One path, two files: the 32-bit system folder's kernel32.dll it is redirected to, and the
  // 64-bit one really there. Read only: an unprivileged run may write nothing there.
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
  const std::wstring path = std::wstring(windows) + L"\\system32\\kernel32.dll";
  const uint64_t redirected = FileSize(path.c_str());
  uint64_t real = 0;
  {
    FsRedirectionOff off;
    real = FileSize(path.c_str());
  }
  ASSERT_NE(redirected, 0u);
  ASSERT_NE(real, 0u);
  if (real == redirected) GTEST_SKIP() << "no WOW64 redirection here (one kernel32.dll of " << real << " bytes)";

  seam.AddProcess(500, 4, Ft(5));
  fake.rows = {Row(500, 4, path.c_str())};
  ASSERT_EQ(1, engine.EnumInitialize(source));
  EXPECT_EQ(real, Any(500)->ProcessFileSize);
  // And it is back on for this thread afterwards.
  EXPECT_EQ(redirected, FileSize(path.c_str()));
}

// Image files are read and the sibling services asked with the tree lock free, so lookups and
// events go on meanwhile; a candidate whose live holder ends while that happens still gets its
// attributes, and a failure ends the insertion pass where it did.
TEST_F(PopulationTest, ImageAttributesAreWorkedOutWithTheTreeLockFree) {
  static CZuProcessEnvLibrary* s_engine;
  static int s_calls, s_lockHeld;
  static std::vector<uint32_t> s_attributed;
  s_engine = &engine;
  s_calls = s_lockHeld = 0;
  s_attributed.clear();
  PopulationSource attributing = source;
  attributing.ImageAttributes = [](ProcessItem& item) {
    ++s_calls;
    // While the first image is read, with the lock free, the process holding 600 ends: 600
    // goes in after all, its image read in the insertion pass.
    if (item.ProcessId == 500) {
      if (LockIsFree(*s_engine)) s_engine->SetUnlive(600, 4);
      else ++s_lockHeld;
    }
    if (item.ProcessId == 700) throw std::runtime_error("unreadable image");
    s_attributed.push_back(item.ProcessId);
    item.ProcessHash = L"digest of " + std::to_wstring(item.ProcessId);
  };
  seam.AddProcess(600, 4, Ft(3));
  ProcessItem* holder = engine.AllocateItem();
  holder->ProcessId = 600;
  holder->ParentProcessId = 4;
  ASSERT_EQ(1, engine.Insert(holder));
  seam.AddProcess(500, 4, Ft(5));
  seam.AddProcess(600, 4, Ft(6));
  seam.AddProcess(700, 4, Ft(7));
  seam.AddProcess(800, 4, Ft(8));
  fake.rows = {Row(500, 4, L"C:\\a.exe"), Row(600, 4, L"C:\\b.exe"), Row(700, 4, L"C:\\c.exe"),
               Row(800, 4, L"C:\\d.exe")};
  ASSERT_EQ(1, engine.EnumInitialize(attributing));

  EXPECT_EQ(0, s_lockHeld);
  EXPECT_EQ(3, s_calls);
  EXPECT_EQ(s_attributed, (std::vector<uint32_t>{500, 600}));
  ASSERT_NE(Any(500), nullptr);
  EXPECT_EQ(Any(500)->ProcessHash, L"digest of 500");
  ProcessItem* replacement = engine.Linked(CZuProcessEnvLibrary::Rule::MatchLivePid, 600);
  ASSERT_NE(replacement, nullptr);
  EXPECT_NE(replacement, holder);
  EXPECT_EQ(replacement->ProcessHash, L"digest of 600");
  // The failing image ends the pass: neither it nor the candidates after it go in.
  EXPECT_EQ(Any(700), nullptr);
  EXPECT_EQ(Any(800), nullptr);
}

}  // namespace
