// Init as a whole, and the way down after it, through the plugin object, with each allocation
// of the host's thread failing in turn: the common start-up with its sibling loads, both
// populations through a scripted view of the system, and intake from the monitor stand-in,
// composed over an engine of the test's own so that every run makes the same allocations; then
// Uninit, the release of the object and the teardown of the engine and a queue.
// (population_test.cpp replaces operator new.)
#include "common/failing_allocations.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VexProcessEnv.h"
#include "common/process_figures.h"
#include "common/scripted_seam.h"
#include "engine/engine_fixture.h"
#include "engine/population.h"
#include "intake/intake_fixture.h"
#include "module/plugin_lifecycle.h"
#include "module/process_env_object.h"
#include "module/process_env_queries.h"
#include "module/wiring.h"
#include "module/wmi_row.h"
#include "probes/common_startup.h"
#include "probes/image_digest_cache.h"
#include "support/handles.h"

namespace {

constexpr uint32_t kNoLink = 0xFFFFFFFFu;

// What Init is composed of here: the engine, the worker's target over it, the monitor and the
// scripted system the population sees.
struct Scene {
  TestEngine* engine = nullptr;
  EngineIntakeTarget* target = nullptr;
  std::wstring monitor;
  std::wstring image;  // a real image file, for the attributes of one process
  std::vector<WmiProcessRow> rows;
};

Scene* g_Scene = nullptr;

// The system's image attributes and redirection switch, with scripted enumerations: WMI
// answers, and only process 100 needs the image-path probe.
PopulationSource ScriptedSource() {
  PopulationSource source = ZuSystemPopulationSource();
  source.EnumerateWmi = [](std::vector<WmiProcessRow>& rows) {
    rows = g_Scene->rows;
    return 1;
  };
  source.EnumerateApi = [](uint32_t*, uint32_t& size) -> uint32_t {
    size = 0;
    return 0;
  };
  source.ImagePath = [](uint32_t pid, std::wstring& text) {
    if (pid != 100) return false;
    text = g_Scene->image;
    return true;
  };
  return source;
}

const PopulationSource kSource = ScriptedSource();

// The module's steps, over the scene instead of the module's engine and the monitor beside it.
const LifecycleSteps kComposedSteps = {
    &ZuInitilaizeCommon,
    [] { return g_Scene->engine->EnumInitialize(kSource); },
    [] { return ZuStartActionIntakeWith(g_Scene->monitor, *g_Scene->target); },
    &ZuStopActionIntake,
    &ZuUninitializeCommon,
};

// One record as a comparable value.
struct Record {
  uint32_t pid, parentPid, linkedTo;
  int32_t children, live;
  uint64_t uid, parentUid, creation, fileSize;
  vex::SharedText path, commandLine, sign, hash, impHash, fileCreation, fileChange, creationText;
  vex::SharedText parentPath, parentCommandLine, parentSign, parentHash;
};

std::vector<Record> Records(TestEngine& engine) {
  std::vector<Record> out;
  engine.ForEachItem([&](ProcessItem& r) {
    out.push_back({r.ProcessId, r.ParentProcessId, r.ParentPtr ? r.ParentPtr->ProcessId : kNoLink, r.ChildCount,
                   r.IsLive, r.ProcessUid, r.ParentProcessUid, r.CreationTime, r.ProcessFileSize, r.ProcessPath,
                   r.ProcessCommandLine, r.ProcessSignName, r.ProcessHash, r.ProcessImpHash,
                   r.ProcessFileCreationTime, r.ProcessFileChangeTime, r.ProcessCreationTime, r.ParentProcessPath,
                   r.ParentProcessCommandLine, r.ParentProcessSignName, r.ParentProcessHash});
  });
  return out;
}

const Record* ByPid(const std::vector<Record>& records, uint32_t pid) {
  for (const Record& r : records)
    if (r.pid == pid) return &r;
  return nullptr;
}

// Empty when every record of `tree` is the undisturbed one of its process: the same identity,
// each file attribute the one read or its empty fallback (a digest that ran out of memory
// gives up quietly), linked as there or not yet, and a linked record carrying its parent's
// key and texts. With `whole`, every process is there and linked, in the same order.
std::string Difference(const std::vector<Record>& tree, const std::vector<Record>& undisturbed, bool whole) {
  if (whole && tree.size() != undisturbed.size()) return "records missing";
  for (size_t i = 0; i < tree.size(); ++i) {
    const Record& r = tree[i];
    const std::string who = "process " + std::to_string(r.pid) + ": ";
    const Record* u = ByPid(undisturbed, r.pid);
    if (!u) return who + "not one of the system's";
    if (whole && undisturbed[i].pid != r.pid) return who + "out of order";
    if (r.parentPid != u->parentPid || r.uid != u->uid || r.creation != u->creation || r.live != 1 ||
        r.path != u->path || r.commandLine != u->commandLine)
      return who + "identity differs";
    const auto readOrEmpty = [](const vex::SharedText& got, const vex::SharedText& read) { return got == read || got.empty(); };
    if (!readOrEmpty(r.sign, u->sign) || !readOrEmpty(r.hash, u->hash) || !readOrEmpty(r.impHash, u->impHash) ||
        !readOrEmpty(r.fileCreation, u->fileCreation) || !readOrEmpty(r.fileChange, u->fileChange) ||
        r.creationText != u->creationText || (r.fileSize != u->fileSize && r.fileSize != 0))
      return who + "file attributes differ";
    if (r.linkedTo != u->linkedTo && (whole || r.linkedTo != kNoLink)) return who + "linked elsewhere";
    int32_t children = 0;
    for (const Record& c : tree) children += c.linkedTo == r.pid;
    if (r.children != children) return who + "child count is off";
    if (r.linkedTo == kNoLink) continue;
    const Record* parent = ByPid(tree, r.linkedTo);
    if (!parent) return who + "linked outside the tree";
    if (r.parentUid != parent->uid || r.parentPath != parent->path || r.parentCommandLine != parent->commandLine ||
        r.parentSign != parent->sign || r.parentHash != parent->hash)
      return who + "parent texts are not its parent's";
  }
  return {};
}

// The chain of 300 as the host gets it, with the keys the undisturbed tree gave.
std::string ChainFault(TestEngine& engine, const std::vector<Record>& undisturbed) {
  ProcessEntryList* list = nullptr;
  if (QueryGetProcessChainList(engine, 300, &list) != 0 || !list) return "no chain of 300";
  std::string fault;
  const uint32_t chain[] = {300, 200, 100, 4};
  if (list->Count != 4) fault = "a chain of " + std::to_string(list->Count);
  for (uint32_t i = 0; fault.empty() && i < 4; ++i) {
    const ProcessEntry& e = list->Entries[i];
    const Record* u = ByPid(undisturbed, chain[i]);
    if (e.ProcessId != chain[i] || e.ProcessUid != u->uid || e.ParentProcessId != u->parentPid ||
        std::wstring(e.ProcessPath) != u->path)
      fault = "link " + std::to_string(i) + " of the chain differs";
  }
  QueryFreeResult(list);
  uint64_t uid = 0;
  if (fault.empty() && (QueryFindProcessUid(engine, 300, 200, &uid) != 0 || uid != ByPid(undisturbed, 300)->uid))
    fault = "the key of 300 differs";
  return fault;
}

class InitAllocations : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Actwatch::Get().Loaded()) << "actwatch.dll not found in the staged folder";
    ASSERT_FALSE(ZuIntakeRunning());
    scene_.monitor = Actwatch::Get().Path();
    scene_.image = StagePath(L"Taskrun.dll");
    // 4 is the system process (no file attributes); 100 gets its path from the probe and its
    // attributes from a real file; 200 names a file that is not there; 300 has no path.
    scene_.rows = {Row(4, 0, L"System"), Row(100, 4, L"", L"init.exe /boot"),
                   Row(200, 100, L"C:\\vex-missing\\shell.exe", L"shell.exe -x"), Row(300, 200)};
    seam_.AddProcess(100, 4, ScriptedSeam::Ft(10));
    seam_.AddProcess(200, 100, ScriptedSeam::Ft(20));
    seam_.AddProcess(300, 200, ScriptedSeam::Ft(30));
    g_Scene = &scene_;
    previous_ = SetLifecycleSteps(&kComposedSteps);
    ZuPluginUninit();
  }
  void TearDown() override {
    ZuPluginUninit();
    SetLifecycleSteps(previous_);
    g_Scene = nullptr;
  }

  // A fresh engine for the scene; the previous one is gone first.
  TestEngine& NewEngine() {
    target_.reset();
    engine_.reset();
    engine_.reset(new TestEngine);
    target_.reset(new EngineIntakeTarget(*engine_));
    scene_.engine = engine_.get();
    scene_.target = target_.get();
    return *engine_;
  }
  void DropEngine() {
    target_.reset();
    engine_.reset();
    scene_.engine = nullptr;
    scene_.target = nullptr;
  }

  // Two undisturbed runs: the tree they fill is the one every later run is held to, and they
  // let what is made once (the queue, the module's texts, the seam's counters, the system's own
  // handles, the storage gtest keeps for its traces) settle before anything is counted.
  void SettleUndisturbed() {
    ZuImageDigestCache().Clear();
    IPlugin* plugin = nullptr;
    ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(testing::Message() << "undisturbed run " << run);
      TestEngine& engine = NewEngine();
      ASSERT_EQ(S_OK, plugin->Init(0));
      undisturbed_ = Records(engine);
      ASSERT_EQ("", ChainFault(engine, undisturbed_));
      ASSERT_EQ(S_OK, plugin->Uninit());
      DropEngine();
    }
    plugin->Release();
    ASSERT_EQ(4u, undisturbed_.size());
    ASSERT_EQ(32u, ByPid(undisturbed_, 100)->hash.size()) << "the real image was not read";
    ASSERT_EQ(0u, ZuImageDigestCache().Size()) << "a kept digest would change the allocations from run to run";
  }

  // An undisturbed start and stop over the engine given: the tree is whole and answers.
  void StartAndStopUndisturbed(IPlugin* plugin, TestEngine& engine) {
    EXPECT_EQ(S_OK, plugin->Init(0));
    EXPECT_EQ("", Difference(Records(engine), undisturbed_, true));
    EXPECT_EQ("", ChainFault(engine, undisturbed_));
    EXPECT_EQ(S_OK, plugin->Uninit());
  }

  ScriptedSeam seam_;
  Scene scene_;
  std::vector<Record> undisturbed_;
  std::unique_ptr<TestEngine> engine_;
  std::unique_ptr<EngineIntakeTarget> target_;
  const LifecycleSteps* previous_ = nullptr;
};

// For each k, the k-th allocation of Init fails (and, in the second walk, every one after it):
// Init answers S_OK with the whole tree, or E_FAIL with nothing running and the tree empty (the
// start-up failed) or holding what the first population inserted; no callback stays
// registered unless running; Uninit, and dropping the engine and the object, give back every
// allocation and handle (but what the system makes once for a lock); and an undisturbed Init
// afterwards fills the tree and answers.
TEST_F(InitAllocations, EachAllocationOfInitFailsInTurn) {
  ASSERT_NO_FATAL_FAILURE(SettleUndisturbed());
  IPlugin* plugin = nullptr;

  // Counted with nothing of gtest's own alive: the trace of each k lives in the inner scope.
  HandlesLeftBehind handles;
  const long heldBefore = HeldAllocations();
  for (bool persistent : {false, true}) {
    for (long k = 1;; ++k) {
      const char* const walk = persistent ? " and every one after it" : "";
      bool failed = false;
      {
        SCOPED_TRACE(testing::Message() << "allocation " << k << walk);
        ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
        TestEngine& engine = NewEngine();
        HRESULT hr = E_UNEXPECTED;
        {
          FailingAllocation failing(k, persistent);
          hr = plugin->Init(0);
          failing.Disarm();
          failed = failing.Failed();
        }
        const std::vector<Record> tree = Records(engine);
        EXPECT_EQ("", TreeFault(engine));
        EXPECT_TRUE(LockIsFree(engine));
        const bool running = hr == S_OK;
        EXPECT_TRUE(hr == S_OK || hr == E_FAIL) << hr;
        EXPECT_EQ(running, ZuPluginIsRunning());
        EXPECT_EQ(running, ZuIntakeRunning());
        EXPECT_EQ(running ? 1 : 0, Actwatch::Get().Registered(kActionProcessStart));
        EXPECT_EQ(running ? 1 : 0, Actwatch::Get().Registered(kActionProcessExit));
        // One failure spoils at most one population, and a running module has had both; an
        // intake that could not start leaves the first population whole.
        if (running || (!persistent && !tree.empty())) {
          EXPECT_EQ("", Difference(tree, undisturbed_, true));
        } else {
          EXPECT_EQ("", Difference(tree, undisturbed_, false));
        }

        EXPECT_EQ(S_OK, plugin->Uninit());
        EXPECT_FALSE(ZuIntakeRunning());
        EXPECT_EQ(0, Actwatch::Get().Registered(kActionProcessStart));
        EXPECT_EQ(0, Actwatch::Get().Registered(kActionProcessExit));

        // Undisturbed now: the start and the tree are whole again.
        StartAndStopUndisturbed(plugin, engine);
        plugin->Release();
        DropEngine();
      }
      EXPECT_EQ(heldBefore, HeldAllocations()) << "allocation " << k << walk;
      EXPECT_EQ("", handles.Look()) << "allocation " << k << walk;
      if (testing::Test::HasFailure()) return;
      if (!failed) break;
    }
  }
  EXPECT_LE(handles.LockWaits(), 3) << "semaphores and events that stayed over both walks";
}

// How the worker stands when Uninit comes: waiting with nothing to do; held before a start and
// an exit record it has not taken yet; or held past the stop's wait for it, so that stop gives
// up on it and it leaves afterwards.
struct WayDown {
  const char* name;
  bool queued;
  bool outlastsStop;
};

// For each k, after an undisturbed Init, the k-th allocation of the way down fails (and, in the
// second walk, every one after it): Uninit, the release of the object, the engine's teardown
// and that of a queue still holding records, as the module's unload runs them. Uninit answers
// S_OK; no callback stays registered, the worker ends, the queue is empty and every record copy
// freed; the tree was left whole until its teardown; nothing stays allocated and no handle
// stays; and an undisturbed Init afterwards fills a new tree and answers.
TEST_F(InitAllocations, EachAllocationOfTheWayDownFailsInTurn) {
  ASSERT_NO_FATAL_FAILURE(SettleUndisturbed());
  const std::unique_ptr<ActionRecord> start = StartRecord(500, 300, L"C:\\bin\\late.exe");
  const std::unique_ptr<ActionRecord> exit = ExitRecord(300, 200);
  const WayDown ways[] = {
      {"an idle worker", false, false},
      {"records queued", true, false},
      {"a worker outlasting the stop's wait", true, true},
  };
  const LONG copiesBefore = ZuLiveActionRecordCopies();
  HandlesLeftBehind handles;
  for (const WayDown& way : ways) {
    for (bool persistent : {false, true}) {
      // k = 0 runs the way once with nothing failing: what the first run of a way takes once
      // for good (the queue's first block, which libc++ allocates on the first record and keeps
      // for the next) is held before the counting starts.
      for (long k = 0;; ++k) {
        const char* const walk = persistent ? " and every one after it" : "";
        // Counted with nothing of gtest's own alive: the trace lives in the inner scope. Over
        // every thread: a worker stop gave up on frees its own state when it leaves.
        const long heldBefore = HeldAllocationsEverywhere();
        bool failed = false;
        {
          SCOPED_TRACE(testing::Message() << way.name << ", allocation " << k << walk);
          IPlugin* plugin = nullptr;
          ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
          TestEngine& engine = NewEngine();
          // In place before the worker's first wait, which it then holds.
          std::unique_ptr<WaitStepper> stepper;
          if (way.queued) stepper.reset(new WaitStepper(seam_));
          ASSERT_EQ(S_OK, plugin->Init(0));
          ThreadHandle worker(::OpenThread(SYNCHRONIZE, FALSE, ZuCurrentWorkerThreadId()));
          ASSERT_TRUE(worker);
          if (stepper) {
            ASSERT_TRUE(stepper->AwaitWaits(1));
            ZuEnqueueAction(start.get(), kActionRecordSize);
            ZuEnqueueAction(exit.get(), kActionRecordSize);
            ASSERT_EQ(2u, ZuActionQueue().Size());
            if (way.outlastsStop) {
              stepper->StopWaitTimesOut();
            } else {
              stepper->SignalWhenStopWaits();
            }
          }
          // What the module's unload destroys beside the engine: its queue, here one of its own.
          std::unique_ptr<ActionQueue> unloaded(new ActionQueue);
          unloaded->AppendAndWake(unloaded->Pack(*start));
          unloaded->AppendAndWake(unloaded->Pack(*exit));

          HRESULT hr = E_UNEXPECTED;
          int32_t kept = -1;
          bool lockFree = false;
          bool workerLeft = false;
          {
            FailingAllocation failing(k, persistent);
            hr = plugin->Uninit();
            plugin->Release();
            // The worker stop gave up on sees the stop once it is let go.
            if (stepper) stepper->Release();
            workerLeft = ZuWaitForRetiredWorker(10000);
            kept = engine.GetNodeCount();
            lockFree = LockIsFree(engine);
            if (workerLeft) DropEngine();
            unloaded.reset();
            failing.Disarm();
            failed = failing.Failed();
          }
          EXPECT_EQ(S_OK, hr);
          EXPECT_FALSE(ZuPluginIsRunning());
          EXPECT_FALSE(ZuIntakeRunning());
          EXPECT_EQ(0, Actwatch::Get().Registered(kActionProcessStart));
          EXPECT_EQ(0, Actwatch::Get().Registered(kActionProcessExit));
          ASSERT_TRUE(workerLeft) << "the worker stop gave up on never left";
          EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(worker.get(), 5000)) << "the worker did not end";
          EXPECT_EQ(0u, ZuActionQueue().Size());
          EXPECT_EQ(copiesBefore, ZuLiveActionRecordCopies()) << "a record copy was leaked or freed twice";
          EXPECT_EQ(4, kept) << "Uninit changed the tree";
          EXPECT_TRUE(lockFree);
          stepper.reset();
          worker.reset();

          ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
          StartAndStopUndisturbed(plugin, NewEngine());
          plugin->Release();
          DropEngine();
        }
        if (k == 0) {
          handles.Forget();
          continue;
        }
        EXPECT_EQ(heldBefore, HeldAllocationsEverywhere()) << way.name << ", allocation " << k << walk;
        EXPECT_EQ("", handles.Look()) << way.name << ", allocation " << k << walk;
        if (testing::Test::HasFailure()) return;
        if (!failed) break;
      }
    }
  }
  EXPECT_LE(handles.LockWaits(), 3) << "semaphores and events that stayed over every walk";
}

}  // namespace
