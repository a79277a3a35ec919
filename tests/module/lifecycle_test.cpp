// Init and Uninit over scripted steps: the fixed order at both ends, the running flag, the three
// lines, failures and exceptions inside, and two threads starting and stopping at once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "VexProcessEnv.h"
#include "common/trace_capture.h"
#include "module/plugin_lifecycle.h"
#include "module/process_env_object.h"
#include "support/trace_streams.h"

namespace {

// The script the steps follow, and what they saw.
struct Script {
  // Guards calls and throwIn while steps run. The tests set throwIn and intakeResult without it,
  // so they may do so only while no other thread is inside a step.
  std::mutex mutex;
  std::vector<std::string> calls;
  int intakeResult = 1;
  std::string throwIn;  // the step that throws on its next call
  // Number of threads currently inside a step. A thread that finds it above zero on entry sets
  // overlapped, which stays set for the rest of the test.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};

  // Records the name before a throw can happen, so a step that throws still shows up in the list
  // the tests compare.
  void Step(const char* name) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    {
      std::lock_guard<std::mutex> g(mutex);
      calls.push_back(name);
    }
    // Give another thread the chance to come in while this step runs.
    std::this_thread::yield();
    // Lowered before the throw below, otherwise a throwing step would leave the count raised and
    // every later step would look like an overlap.
    inside.fetch_sub(1);
    std::lock_guard<std::mutex> g(mutex);
    if (throwIn == name) {
      // Cleared first, so the throw happens once. If clean-up calls the same step again, that
      // second call returns normally.
      throwIn.clear();
      throw std::runtime_error(name);
    }
  }
  // Hands over the calls and leaves the list empty, so each Take shows just the steps run since
  // the one before it.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
  }
};

// The step lambdas capture nothing and reach the current test's script through this pointer. It is
// set from SetUp to TearDown, and no step may run outside that span.
Script* g_Script = nullptr;

const LifecycleSteps kScriptedSteps = {
    [] { g_Script->Step("start-up"); },
    [] {
      g_Script->Step("populate");
      return 1;
    },
    [] {
      g_Script->Step("intake start");
      return g_Script->intakeResult;
    },
    [] {
      g_Script->Step("intake stop");
      return 1;
    },
    [] { g_Script->Step("teardown"); },
};

using Calls = std::vector<std::string>;
// A full start populates twice, once before intake starts and once after it.
const Calls kFullStart = {"start-up", "populate", "intake start", "populate"};
const Calls kFullStop = {"intake stop", "teardown"};

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the scripted steps are installed, because each of them dereferences it.
    g_Script = &script_;
    previous_ = SetLifecycleSteps(&kScriptedSteps);
    // Every test starts from a stopped module.
    ZuPluginUninit();
    // Drops whatever the stop above recorded, so the first Take in a test shows that test's own
    // steps.
    script_.Take();
  }
  void TearDown() override {
    // A throw still pending from the test must not fire in this clean-up. The stop then runs on
    // the scripted steps, so the old table is restored and the pointer cleared only after it.
    script_.throwIn.clear();
    ZuPluginUninit();
    SetLifecycleSteps(previous_);
    g_Script = nullptr;
  }

  Script script_;
  const LifecycleSteps* previous_ = nullptr;
};

TEST_F(LifecycleTest, StartAndStopRunTheirStepsInOrderOnce) {
  TraceCapture trace(g_TraceLifecycle);
  EXPECT_EQ(S_OK, ZuPluginInit());
  EXPECT_TRUE(ZuPluginIsRunning());
  EXPECT_EQ(kFullStart, script_.Take());
  EXPECT_EQ(L"", trace.Text());

  EXPECT_EQ(S_OK, ZuPluginInit());
  // A second Init on a running module answers S_OK but runs no step; the trace line is its only
  // effect.
  EXPECT_EQ(Calls{}, script_.Take());
  EXPECT_EQ(L"CVexProcessEnv 已经初始化！", trace.Text());
  trace.Clear();

  EXPECT_EQ(S_OK, ZuPluginUninit());
  EXPECT_FALSE(ZuPluginIsRunning());
  EXPECT_EQ(kFullStop, script_.Take());
  EXPECT_EQ(L"", trace.Text());

  EXPECT_EQ(S_OK, ZuPluginUninit());
  EXPECT_EQ(Calls{}, script_.Take());
  EXPECT_EQ(L"CVexProcessEnv 已经停止！", trace.Text());

  // A later start runs everything again.
  EXPECT_EQ(S_OK, ZuPluginInit());
  EXPECT_EQ(kFullStart, script_.Take());
}

TEST_F(LifecycleTest, IntakeThatCannotStartTearsDownAndFails) {
  TraceCapture trace(g_TraceLifecycle);
  // With 0 from the intake step, the start goes straight to teardown: no second population, and no
  // intake stop because intake never ran.
  script_.intakeResult = 0;
  EXPECT_EQ(E_FAIL, ZuPluginInit());
  EXPECT_FALSE(ZuPluginIsRunning());
  EXPECT_EQ((Calls{"start-up", "populate", "intake start", "teardown"}), script_.Take());
  EXPECT_EQ(L"CVexProcessEnv 初始化失败！", trace.Text());
  trace.Clear();

  // Nothing runs, so there is nothing to stop.
  EXPECT_EQ(S_OK, ZuPluginUninit());
  EXPECT_EQ(Calls{}, script_.Take());
  EXPECT_EQ(L"CVexProcessEnv 已经停止！", trace.Text());

  script_.intakeResult = 1;
  EXPECT_EQ(S_OK, ZuPluginInit());
  EXPECT_EQ(kFullStart, script_.Take());
}

TEST_F(LifecycleTest, AnExceptionInsideInitStaysInsideAndLeavesNothingRunning) {
  struct Case {
    const char* step;
    int intakeResult;
    Calls calls;
  };
  // In the last row intake returns 0, so Init reaches teardown by the ordinary failure path. That
  // teardown throws, and the handling of the exception runs teardown again, hence two entries; the
  // second call returns because throwIn was already cleared.
  const Case cases[] = {
      {"start-up", 1, {"start-up", "teardown"}},
      {"populate", 1, {"start-up", "populate", "teardown"}},
      {"intake start", 1, {"start-up", "populate", "intake start", "teardown"}},
      {"teardown", 0, {"start-up", "populate", "intake start", "teardown", "teardown"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    script_.intakeResult = c.intakeResult;
    // The matching step uses this up within the Init below, and that Init leaves the module
    // stopped, so the cases need no reset between them.
    script_.throwIn = c.step;
    EXPECT_EQ(E_FAIL, ZuPluginInit());
    EXPECT_FALSE(ZuPluginIsRunning());
    EXPECT_EQ(c.calls, script_.Take());
  }
}

// Lives outside the test because the replacement step captures nothing. The test sets it to zero
// before use.
int g_PopulateCalls = 0;

TEST_F(LifecycleTest, AThrowAfterIntakeStartedStopsIntakeAgain) {
  // Only the second population throws; by then intake runs, and a module that reports itself
  // stopped must not leave it running for the next Init to start a second one beside it.
  LifecycleSteps steps = kScriptedSteps;
  g_PopulateCalls = 0;
  steps.Populate = [] {
    g_Script->Step("populate");
    // Call 1 returns 1 and lets intake start; call 2 throws. The step is recorded before the
    // throw, so "populate" appears twice in the expected list.
    if (++g_PopulateCalls == 2) throw std::bad_alloc();
    return 1;
  };
  SetLifecycleSteps(&steps);
  EXPECT_EQ(E_FAIL, ZuPluginInit());
  EXPECT_FALSE(ZuPluginIsRunning());
  EXPECT_EQ((Calls{"start-up", "populate", "intake start", "populate", "intake stop", "teardown"}), script_.Take());
  // The table installed above is a local of this test, so it is replaced before it goes out of
  // scope and before TearDown stops the module. The checks in between are EXPECTs, which do not
  // leave the function early.
  SetLifecycleSteps(&kScriptedSteps);
}

TEST_F(LifecycleTest, ExceptionsWhileStoppingStillStop) {
  ASSERT_EQ(S_OK, ZuPluginInit());
  // Discards the calls of the start, leaving only those of the stop to compare.
  script_.Take();
  script_.throwIn = "intake stop";
  EXPECT_EQ(S_OK, ZuPluginUninit());
  EXPECT_FALSE(ZuPluginIsRunning());
  // Teardown still follows an intake stop that threw.
  EXPECT_EQ(kFullStop, script_.Take());
}

TEST_F(LifecycleTest, PluginObjectsShareOneLifecycle) {
  IPlugin* first = nullptr;
  IPlugin* second = nullptr;
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&first)));
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&second)));
  EXPECT_NE(first, second);

  // The argument is ignored, whatever it is.
  const ULONG_PTR contexts[] = {0, 1, ~ULONG_PTR{0}};
  // One object starts and the other stops. The start list appears once although both call Init, so
  // the running state belongs to the module and not to an object.
  for (ULONG_PTR context : contexts) {
    SCOPED_TRACE(context);
    EXPECT_EQ(0, first->Reserved());
    EXPECT_EQ(S_OK, first->Init(context));
    EXPECT_EQ(0, second->Reserved());
    EXPECT_EQ(S_OK, second->Init(context));  // already running
    EXPECT_EQ(kFullStart, script_.Take());
    EXPECT_EQ(S_OK, second->Uninit());
    EXPECT_EQ(kFullStop, script_.Take());
    EXPECT_FALSE(ZuPluginIsRunning());
    EXPECT_EQ(S_OK, first->Uninit());
    EXPECT_EQ(Calls{}, script_.Take());
  }
  // Releasing an object stops nothing.
  ASSERT_EQ(S_OK, first->Init(0));
  script_.Take();
  // A result of 0 means this was the last reference to the object, yet the module runs on and the
  // other object can still stop it.
  EXPECT_EQ(0u, first->Release());
  EXPECT_TRUE(ZuPluginIsRunning());
  EXPECT_EQ(S_OK, second->Uninit());
  EXPECT_EQ(0u, second->Release());
  EXPECT_EQ(kFullStop, script_.Take());
}

TEST_F(LifecycleTest, ConcurrentInitAndUninitRunOneAfterTheOther) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    // Start gate: each thread adds one and spins until both have arrived, so the two calls begin
    // as close together as possible.
    std::atomic<int> ready{0};
    HRESULT initResult = E_UNEXPECTED;
    HRESULT uninitResult = E_UNEXPECTED;
    std::thread starter([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      initResult = ZuPluginInit();
    });
    std::thread stopper([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      uninitResult = ZuPluginUninit();
    });
    starter.join();
    stopper.join();
    // Both calls succeed in either order, since stopping a module that is not running also answers
    // S_OK.
    EXPECT_EQ(S_OK, initResult);
    EXPECT_EQ(S_OK, uninitResult);
    const Calls calls = script_.Take();
    Calls initThenStop = kFullStart;
    initThenStop.insert(initThenStop.end(), kFullStop.begin(), kFullStop.end());
    // The final state tells which call won. If still running, the stop came first and only the 4
    // start steps ran; otherwise all 6 ran, start before stop, with none interleaved.
    if (ZuPluginIsRunning()) {
      EXPECT_EQ(kFullStart, calls);  // the stop came first and found nothing running
    } else {
      EXPECT_EQ(initThenStop, calls);
    }
    // Brings the module back to stopped whichever call won, so every round starts alike.
    ZuPluginUninit();
    script_.Take();
  }
  // Checked once after all rounds, as the flag is never reset: a single overlap in any round fails
  // here.
  EXPECT_FALSE(script_.overlapped.load());
}

}  // namespace
