#define VEX_REPLACE_OPERATOR_NEW
#include <windows.h>

#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "common/failing_allocations.h"
#include "common/process_figures.h"
#include "common/trace_capture.h"
#include "intake_fixture.h"
#include "support/handles.h"
#include "support/trace_streams.h"

namespace {

using Entry = RecordingTarget::Entry;

// Whether the thread with this id has ended (an id nobody holds counts as ended).
bool ThreadEnded(HANDLE thread) { return ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0; }

ThreadHandle OpenWorker() { return ThreadHandle(::OpenThread(SYNCHRONIZE, FALSE, ZuCurrentWorkerThreadId())); }

// --- the callbacks -----------------------------------------------------------------------

TEST_F(IntakeTest, CallbacksQueueOnlyTheirOwnActionCode) {
  struct Case {
    const char* name;
    ActionCallback callback;
    bool nullRecord;
    uint32_t code;
    size_t queued;
  };
  const Case cases[] = {
      {"start callback, start record", ZuOnProcessStartAction, false, kActionProcessStart, 1},
      {"start callback, exit record", ZuOnProcessStartAction, false, kActionProcessExit, 0},
      {"exit callback, exit record", ZuOnProcessExitAction, false, kActionProcessExit, 1},
      {"exit callback, start record", ZuOnProcessExitAction, false, kActionProcessStart, 0},
      {"start callback, foreign code", ZuOnProcessStartAction, false, 7, 0},
      {"start callback, null record", ZuOnProcessStartAction, true, 0, 0},
      {"exit callback, null record", ZuOnProcessExitAction, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordSpec spec;
    spec.code = c.code;
    spec.pid = 1234;
    std::unique_ptr<ActionRecord> record = MakeRecord(spec);
    EXPECT_EQ(c.callback(c.nullRecord ? nullptr : record.get()), 2);
    EXPECT_EQ(ZuActionQueue().Size(), c.queued);
    EXPECT_EQ(ZuActionQueue().FreeAll(), c.queued);
  }
}

TEST_F(IntakeTest, QueuedCopyHoldsWhatTheRecordCarriesAndIsIndependentOfIt) {
  RecordSpec spec;
  spec.pid = 77;
  spec.ppid = 7;
  spec.path = L"C:\\a.exe";
  spec.commandLine = L"a.exe -x";
  spec.workDirectory = L"C:\\";
  spec.uid = 0x0102030405060708ull;
  std::unique_ptr<ActionRecord> record = MakeRecord(spec);
  memset(record->MonitorHeader, 0xA5, sizeof(record->MonitorHeader));

  EXPECT_EQ(ZuOnProcessStartAction(record.get()), 2);
  memset(record.get(), 0, sizeof(ActionRecord));  // the monitor reuses its buffer

  QueuedAction* copy = ZuActionQueue().TakeHead();
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ActionCode, kActionProcessStart);
  EXPECT_EQ(copy->ProcessId, 77u);
  EXPECT_EQ(copy->ParentProcessId, 7u);
  EXPECT_EQ(copy->ProcessUid, 0x0102030405060708ull);
  // 8 + 8 + 3 units of text, not 7820 bytes.
  EXPECT_EQ(copy->ImagePathUnits + copy->CommandLineUnits + copy->WorkDirectoryUnits, 19);
  std::unique_ptr<ActionRecord> expanded(new ActionRecord);
  ExpandAction(*copy, *expanded);
  EXPECT_EQ(ActionImagePath(*expanded), L"C:\\a.exe");
  EXPECT_EQ(ActionCommandLine(*expanded), L"a.exe -x");
  EXPECT_EQ(ActionWorkDirectory(*expanded), L"C:\\");
  ZuActionQueue().Release(copy);
}

// A record shorter than 7820 bytes (the rest reads as zero) and a pointer into memory that
// cannot be read: the first is queued as far as it goes, the second costs only its event.
TEST_F(IntakeTest, ShortAndUnreadableRecordsAreContainedAtEnqueue) {
  std::unique_ptr<ActionRecord> record = StartRecord(91, 9, L"C:\\b.exe", 0x1111);
  ZuEnqueueAction(record.get(), offsetof(ActionRecord, ImagePath) + 2 * 3);  // "C:\\" only
  QueuedAction* cut = ZuActionQueue().TakeHead();
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->ProcessId, 91u);
  EXPECT_EQ(cut->ImagePathUnits, 3);
  EXPECT_EQ(cut->ProcessUid, 0u) << "the key lies beyond the length given";
  ZuActionQueue().Release(cut);

  void* unreadable = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  ASSERT_NE(unreadable, nullptr);
  ZuEnqueueAction(static_cast<const ActionRecord*>(unreadable), kActionRecordSize);
  EXPECT_EQ(ZuActionQueue().Size(), 0u);
  ::VirtualFree(unreadable, 0, MEM_RELEASE);
}

// A burst the worker has not reached yet costs what the events carry, not 7820 bytes each,
// and the queue's memory goes back once it is drained, also while a copy of the burst's first
// moments is still held (a start the worker is busy with).
TEST_F(IntakeTest, TenThousandQueuedEventsTakeWhatTheyCarryAndGiveItBack) {
  RecordSpec spec;
  spec.path = L"C:\\Program Files\\Vendor\\Product\\bin\\service-host.exe";
  spec.commandLine = L"\"C:\\Program Files\\Vendor\\Product\\bin\\service-host.exe\" --role=worker --id=17";
  spec.workDirectory = L"C:\\Windows\\system32";
  std::unique_ptr<ActionRecord> record = MakeRecord(spec);
  constexpr int kEvents = 10000;
  const double mb = 1024.0 * 1024.0;
  for (bool holdOne : {false, true}) {
    SCOPED_TRACE(holdOne ? "one copy held" : "drained entirely");
    const size_t before = CommittedPrivateBytes();
    QueuedAction* held = nullptr;
    for (int i = 0; i < kEvents; ++i) {
      record->ProcessId = 4000 + 4 * i;
      if (holdOne && i == 1) held = ZuActionQueue().Pack(*record);
      ZuEnqueueAction(record.get(), kActionRecordSize);
    }
    const size_t filled = CommittedPrivateBytes();
    ASSERT_EQ(ZuActionQueue().Size(), static_cast<size_t>(kEvents));
    EXPECT_EQ(ZuActionQueue().FreeAll(), static_cast<size_t>(kEvents));
    const size_t drained = CommittedPrivateBytes();
    ZuActionQueue().Release(held);
    EXPECT_EQ(holdOne, held != nullptr);
    EXPECT_LT(filled - before, 20 * 1024 * 1024) << (filled - before) / mb << " MB for the queued events";
    EXPECT_LT(drained > before ? drained - before : 0, 2 * 1024 * 1024) << (drained - before) / mb << " MB kept after draining";
  }
}

// --- start and stop ----------------------------------------------------------------------

TEST_F(IntakeTest, StartFailsWhenTheMonitorCannotBeBound) {
  struct Case {
    const char* name;
    std::wstring path;
  };
  const Case cases[] = {
      {"no such file", StagePath(L"no-such-folder\\actwatch.dll")},
      {"no DllGetInterface export", StagePath(L"variants\\scripted-certprobe\\CertProbe.dll")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TraceCapture trace(g_TraceIntake);
    EXPECT_EQ(ZuStartActionIntakeWith(c.path, target), 0);
    const std::wstring text = trace.Text();
    const std::wstring prefix = L"加载spRegisterActionCallback接口的失败：";
    ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << std::string(text.begin(), text.end());
    EXPECT_GT(text.size(), prefix.size()) << "the system error code follows";
    EXPECT_FALSE(ZuIntakeRunning());
    EXPECT_EQ(ZuCurrentWorkerThreadId(), 0u);
    EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 0);
    EXPECT_EQ(Actwatch::Get().Registered(kActionProcessExit), 0);
  }
}

// The handle a new event gets: the lowest free slot, so the same value as an earlier one
// closed since means that nothing created meanwhile is still open.
HANDLE NextHandleValue() {
  EventHandle probe(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  return probe.get();
}

// A start whose wake event or worker cannot be created: 0, nothing registered, nothing open.
TEST_F(IntakeTest, StartFailsWhenTheWakeEventOrTheWorkerCannotBeCreatedAndLeavesNothingBehind) {
  const struct {
    const char* name;
    bool eventFails;
    const wchar_t* trace;
    int threadStarts;
  } cases[] = {
      {"wake event", true, L"", 0},
      {"worker", false, L"Create Thread __ZuProcessMsgProc失败：8", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const HANDLE free = NextHandleValue();
    ASSERT_NE(free, nullptr);
    const int starts = seam.Calls(SeamCall::StartThread);
    {
      TraceCapture trace(g_TraceIntake);
      if (c.eventFails) {
        seam.FailWakeEvents(8);
      } else {
        seam.FailThreadStarts(8);
      }
      EXPECT_EQ(Start(), 0);
      EXPECT_EQ(trace.Text(), c.trace);
    }
    EXPECT_EQ(seam.Calls(SeamCall::StartThread) - starts, c.threadStarts);
    EXPECT_FALSE(ZuIntakeRunning());
    EXPECT_EQ(ZuCurrentWorkerThreadId(), 0u);
    EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 0);
    EXPECT_EQ(Actwatch::Get().Registered(kActionProcessExit), 0);
    EXPECT_EQ(NextHandleValue(), free) << "the wake event is closed again";

    // Nothing of the failed start is in the way of the next one.
    seam.FailWakeEvents(0);
    seam.FailThreadStarts(0);
    ASSERT_EQ(Start(), 1);
    EXPECT_TRUE(ZuIntakeRunning());
    EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 1);
    EXPECT_EQ(ZuStopActionIntake(), 1);
  }
}

TEST_F(IntakeTest, StartRegistersBothCallbacksAndStopUnregistersThem) {
  ASSERT_EQ(Start(), 1);
  EXPECT_TRUE(ZuIntakeRunning());
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 1);
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessExit), 1);
  // Each callback is registered for its own code: a start delivered to the exit
  // registrations is ignored by the exit callback.
  std::unique_ptr<ActionRecord> start = StartRecord(10, 1);
  int32_t result = 0;
  EXPECT_EQ(Actwatch::Get().Deliver(kActionProcessExit, start.get(), &result), 1);
  EXPECT_EQ(result, 2);

  EXPECT_EQ(ZuStopActionIntake(), 1);
  EXPECT_FALSE(ZuIntakeRunning());
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 0);
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessExit), 0);
  EXPECT_TRUE(target.Entries().empty());
}

// A stop with no memory left to allocate still takes both callbacks back: a monitor that
// outlives the module must not keep calling into it.
TEST_F(IntakeTest, StopWithEveryAllocationFailingStillUnregistersAndEndsTheWorker) {
  ASSERT_EQ(Start(), 1);
  // The system's own waits: the scripted seam allocates as it records its calls.
  vex::SystemSeam* scripted = vex::SetSeam(nullptr);
  int result = -1;
  {
    FailingAllocation none(1, /*persistent=*/true);
    result = ZuStopActionIntake();
  }
  vex::SetSeam(scripted);
  EXPECT_EQ(result, 1);
  EXPECT_FALSE(ZuIntakeRunning());
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 0);
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessExit), 0);
}

TEST_F(IntakeTest, SecondStartRunsANewWorkerThatServesTheQueue) {
  ASSERT_EQ(Start(), 1);
  ThreadHandle first = OpenWorker();
  ASSERT_TRUE(first);
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(1, 0)), 1);
  ASSERT_TRUE(target.AwaitEntries(1));
  ASSERT_EQ(ZuStopActionIntake(), 1);
  EXPECT_TRUE(ThreadEnded(first.get())) << "stop ends the worker";

  ASSERT_EQ(Start(), 1);
  ThreadHandle second = OpenWorker();
  ASSERT_TRUE(second);
  EXPECT_FALSE(ThreadEnded(second.get()));
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 1);
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessExit), 1);
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(2, 0)), 1);
  ASSERT_TRUE(target.AwaitEntries(2));
  const std::vector<Entry> log = target.Entries();
  EXPECT_NE(log[0].thread, log[1].thread);
  EXPECT_EQ(log[1].thread, ZuCurrentWorkerThreadId());
  EXPECT_EQ(ZuStopActionIntake(), 1);
}

// The monitor cannot be bound at stop: the callbacks stay registered, but the worker is still
// ended and what is queued still freed, and stop says it failed.
TEST_F(IntakeTest, StopThatCannotBindTheMonitorStillEndsTheWorkerAndEmptiesTheQueue) {
  ASSERT_TRUE(Actwatch::Get().CanRefuse());
  WaitStepper& waits = Stepped();
  ASSERT_EQ(Start(), 1);
  ThreadHandle worker = OpenWorker();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(waits.AwaitWaits(1));
  for (uint32_t pid = 650; pid < 652; ++pid) ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(pid, 1)), 1);
  waits.SignalWhenStopWaits();

  // Whatever happens below, the stand-in is left bindable and without this module's callbacks.
  struct LeaveMonitorClean {
    ~LeaveMonitorClean() {
      Actwatch::Get().RefuseInterface(false);
      HMODULE m = ::GetModuleHandleW(Actwatch::Get().Path().c_str());
      auto get = reinterpret_cast<DllGetInterfaceFn>(reinterpret_cast<void*>(::GetProcAddress(m, "DllGetInterface")));
      IRegisterActionCallback* monitor = nullptr;
      if (get && get(IID_IRegisterActionCallback, reinterpret_cast<void**>(&monitor)) >= 0 && monitor) {
        while (Actwatch::Get().Registered(kActionProcessStart) > 0 &&
               monitor->UnregisterActionCallback(ZuOnProcessStartAction, kActionProcessStart) == S_OK) {
        }
        while (Actwatch::Get().Registered(kActionProcessExit) > 0 &&
               monitor->UnregisterActionCallback(ZuOnProcessExitAction, kActionProcessExit) == S_OK) {
        }
        monitor->Release();
      }
    }
  } leaveClean;
  Actwatch::Get().RefuseInterface(true);

  TraceCapture trace(g_TraceIntake);
  EXPECT_EQ(ZuStopActionIntake(), 0);
  const std::wstring prefix = L"加载spRegisterActionCallback接口的失败：";
  EXPECT_EQ(trace.Text().compare(0, prefix.size(), prefix), 0);
  EXPECT_FALSE(ZuIntakeRunning());
  EXPECT_EQ(::WaitForSingleObject(worker.get(), 5000), WAIT_OBJECT_0) << "the worker is ended all the same";
  EXPECT_EQ(ZuActionQueue().Size(), 0u);
  EXPECT_EQ(ZuLiveActionRecordCopies(), liveCopiesBefore_);
  EXPECT_TRUE(target.Entries().empty());
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessStart), 1) << "nothing could be unregistered";
  EXPECT_EQ(Actwatch::Get().Registered(kActionProcessExit), 1);
}

// --- the worker --------------------------------------------------------------------------

TEST_F(IntakeTest, StartAndExitQueuedTogetherAreProcessedInOrderInOneDrain) {
  WaitStepper& waits = Stepped();
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(waits.AwaitWaits(1));
  EXPECT_EQ(waits.LastTimeoutMs(), 60000u);
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(500, 50)), 1);
  ASSERT_EQ(Actwatch::Get().Deliver(*ExitRecord(500, 50)), 1);
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(501, 500)), 1);
  EXPECT_TRUE(target.Entries().empty()) << "nothing is processed before the worker wakes";

  waits.Signal(1);
  ASSERT_TRUE(waits.AwaitWaits(2));  // one wake, one drain
  const std::vector<Entry> log = target.Entries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].code, kActionProcessStart);
  EXPECT_EQ(log[0].pid, 500u);
  EXPECT_EQ(log[1].code, kActionProcessExit);
  EXPECT_EQ(log[1].pid, 500u);
  EXPECT_EQ(log[1].ppid, 50u);
  EXPECT_EQ(log[2].pid, 501u);
  for (const Entry& e : log) EXPECT_EQ(e.thread, log[0].thread);
}

TEST_F(IntakeTest, RecordsStillQueuedWhenStopComesAreFreedUnprocessed) {
  WaitStepper& waits = Stepped();
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(waits.AwaitWaits(1));
  for (uint32_t pid = 600; pid < 603; ++pid) ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(pid, 1)), 1);
  ASSERT_EQ(ZuActionQueue().Size(), 3u);
  waits.SignalWhenStopWaits();  // the worker wakes with the stop flag already set

  EXPECT_EQ(ZuStopActionIntake(), 1);
  EXPECT_TRUE(target.Entries().empty());
  EXPECT_EQ(ZuActionQueue().Size(), 0u);
  EXPECT_EQ(ZuLiveActionRecordCopies(), liveCopiesBefore_);
}

TEST_F(IntakeTest, RecordsOfUnknownCodesAreFreedAndTheWorkerGoesOn) {
  WaitStepper& waits = Stepped();
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(waits.AwaitWaits(1));
  // Straight into the queue, as no callback would pass them.
  RecordSpec odd;
  odd.code = 99;
  odd.pid = 700;
  ZuEnqueueAction(MakeRecord(odd).get(), kActionRecordSize);
  ZuEnqueueAction(StartRecord(701, 1).get(), kActionRecordSize);
  waits.Signal(1);
  ASSERT_TRUE(waits.AwaitWaits(2));
  const std::vector<Entry> log = target.Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].pid, 701u);
}

TEST_F(IntakeTest, AnExitMarkingThatThrowsCostsOnlyItsOwnRecord) {
  WaitStepper& waits = Stepped();
  target.ThrowOnExitOf(710);
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(waits.AwaitWaits(1));
  ASSERT_EQ(Actwatch::Get().Deliver(*ExitRecord(710, 1)), 1);
  ASSERT_EQ(Actwatch::Get().Deliver(*ExitRecord(711, 1)), 1);
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(712, 1)), 1);
  waits.Signal(1);
  ASSERT_TRUE(waits.AwaitWaits(2));
  const std::vector<Entry> log = target.Entries();
  ASSERT_EQ(log.size(), 3u) << "the records after the failing one are still processed";
  EXPECT_EQ(log[0].pid, 710u);
  EXPECT_EQ(log[1].pid, 711u);
  EXPECT_EQ(log[2].pid, 712u);
  // The failing record's copy is freed too (the fixture counts the copies at the end).
  EXPECT_EQ(ZuLiveActionRecordCopies(), liveCopiesBefore_);
}

TEST(RetentionInterval, FollowsTheNodeCountTable) {
  const struct {
    LONG nodes;
    uint32_t interval;
  } cases[] = {{0, 3600},    {199, 3600}, {200, 3300},  {399, 3300}, {400, 2700}, {599, 2700},
               {600, 2400},  {799, 2400}, {800, 1800},  {999, 1800}, {1000, 900}, {1199, 900},
               {1200, 60},   {50000, 60}, {-1, 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nodes);
    EXPECT_EQ(ZuRetentionIntervalFor(c.nodes), c.interval);
  }
}

// The worker's cleanup decision over scripted waits: which wait results and clock moves lead
// to a cleanup, and with which interval.
TEST_F(IntakeTest, CleanupRunsAfterEveryTimeoutAndAfterMoreThanSixtySeconds) {
  struct Step {
    bool timeout;
    int64_t advance;
    size_t cleanupsAfter;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"each timeout cleans up", {{true, 60, 1}, {true, 60, 2}, {true, 60, 3}}},
      {"steady events: due only when more than 60 s have passed",
       {{false, 20, 0}, {false, 20, 0}, {false, 20, 0}, {false, 20, 1}, {false, 20, 1}, {false, 40, 1}, {false, 1, 2}}},
      {"a timeout resets the clock", {{false, 59, 0}, {true, 1, 1}, {false, 60, 1}, {false, 1, 2}}},
      {"a clock set back never makes it due", {{false, -7200, 0}, {false, 120, 0}, {false, 7300, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingTarget local;
    ScriptedSeam localSeam;
    std::unique_ptr<WaitStepper> waits(new WaitStepper(localSeam));
    ASSERT_EQ(ZuStartActionIntakeWith(Actwatch::Get().Path(), local), 1);
    int entered = 1;
    ASSERT_TRUE(waits->AwaitWaits(entered));
    for (const Step& s : c.steps) {
      if (s.timeout)
        waits->TimeOut(s.advance);
      else
        waits->Signal(s.advance);
      ASSERT_TRUE(waits->AwaitWaits(++entered));
      EXPECT_EQ(local.Cleanups().size(), s.cleanupsAfter) << "after step " << entered - 1;
    }
    waits->Release();
    EXPECT_EQ(ZuStopActionIntake(), 1);
  }
}

TEST_F(IntakeTest, CleanupIntervalComesFromTheNodeCountAtThatMoment) {
  WaitStepper& waits = Stepped();
  ASSERT_EQ(Start(), 1);
  ASSERT_TRUE(waits.AwaitWaits(1));
  const LONG counts[] = {199, 200, 999, 1000, 1199, 1200};
  int entered = 1;
  for (LONG n : counts) {
    target.SetNodeCount(n);
    waits.TimeOut(60);
    ASSERT_TRUE(waits.AwaitWaits(++entered));
  }
  EXPECT_EQ(target.Cleanups(), (std::vector<uint32_t>{3600, 3300, 1800, 900, 900, 60}));
}

// --- a stop that the worker outlasts -----------------------------------------------------

TEST_F(IntakeTest, WorkerThatOutlastsStopTakesNoFurtherRecordAndNeverRunsBesideTheNext) {
  WaitStepper& waits = Stepped();
  waits.Release();          // real waits for the worker
  waits.StopWaitTimesOut();  // but stop gives up at once instead of after 3000 ms
  target.BlockOn(800);
  ASSERT_EQ(Start(), 1);
  ThreadHandle late = OpenWorker();
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(800, 1)), 1);
  ASSERT_TRUE(target.AwaitBlocked());
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(801, 1)), 1);  // queued behind the stuck one

  EXPECT_EQ(ZuStopActionIntake(), 0) << "the worker did not end in time";
  EXPECT_FALSE(ZuIntakeRunning());
  EXPECT_FALSE(ThreadEnded(late.get()));
  EXPECT_EQ(ZuActionQueue().Size(), 0u) << "stop still frees what is queued";
  EXPECT_EQ(ZuLiveActionRecordCopies(), liveCopiesBefore_ + 1) << "only the stuck record is alive";
  // The queue lock is free: a callback on another thread queues at once.
  ASSERT_EQ(Actwatch::Get().Deliver(kActionProcessStart, StartRecord(802, 1).get()), 0) << "unregistered";
  ZuOnProcessStartAction(StartRecord(803, 1).get());
  EXPECT_EQ(ZuActionQueue().Size(), 1u);

  // A new start while the old worker is still stuck: the new one waits for it.
  ASSERT_EQ(Start(), 1);
  ThreadHandle next = OpenWorker();
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(804, 1)), 1);
  EXPECT_EQ(target.Entries().size(), 0u);

  target.Release();
  ASSERT_TRUE(target.AwaitEntries(3));
  EXPECT_EQ(::WaitForSingleObject(late.get(), 5000), WAIT_OBJECT_0);
  const std::vector<Entry> log = target.Entries();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].pid, 800u);
  EXPECT_EQ(log[1].pid, 803u);
  EXPECT_EQ(log[2].pid, 804u);
  EXPECT_NE(log[1].thread, log[0].thread) << "the late worker took no further record";
  EXPECT_EQ(log[2].thread, log[1].thread);
  EXPECT_EQ(target.MaxConcurrentStarts(), 1);
  EXPECT_FALSE(ThreadEnded(next.get()));

  waits.StopWaitIsReal();
  EXPECT_EQ(ZuStopActionIntake(), 1);
  EXPECT_TRUE(ThreadEnded(next.get()));
}

TEST_F(IntakeTest, StopWhileTheNextWorkerWaitsForARetiredOneProcessesNothingMore) {
  WaitStepper& waits = Stepped();
  waits.Release();
  waits.StopWaitTimesOut();
  target.BlockOn(900);
  ASSERT_EQ(Start(), 1);
  ThreadHandle late = OpenWorker();
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(900, 1)), 1);
  ASSERT_TRUE(target.AwaitBlocked());
  EXPECT_EQ(ZuStopActionIntake(), 0);

  ASSERT_EQ(Start(), 1);
  ThreadHandle next = OpenWorker();
  ASSERT_EQ(Actwatch::Get().Deliver(*StartRecord(901, 1)), 1);
  // The new worker is still waiting for the old one when stop comes (and gives up at once).
  EXPECT_EQ(ZuStopActionIntake(), 0);
  EXPECT_FALSE(ThreadEnded(next.get())) << "it leaves only after the worker it waits for";
  target.Release();
  EXPECT_EQ(::WaitForSingleObject(late.get(), 5000), WAIT_OBJECT_0);
  EXPECT_EQ(::WaitForSingleObject(next.get(), 5000), WAIT_OBJECT_0);
  const std::vector<Entry> log = target.Entries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].pid, 900u);
}

}  // namespace
