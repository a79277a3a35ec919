#include "probes/record_assembly.h"

// This file also replaces the program's operator new, so that a test can make the k-th
// allocation of its thread fail.
#define VEX_REPLACE_OPERATOR_NEW
#include "common/failing_allocations.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/action_record_builder.h"
#include "common/process_figures.h"
#include "common/slot_override.h"
#include "common/scripted_seam.h"
#include "common/stage_paths.h"
#include "common/trace_capture.h"
#include "digests/file_digests.h"
#include "engine/engine_fixture.h"
#include "intake/action_queue.h"
#include "probes/common_startup.h"
#include "probes/file_attributes.h"
#include "probes/process_attributes.h"
#include "support/trace_streams.h"
#include "support/time_text.h"
#include "tests/reference/record_forms.h"

namespace {

// A null module handle gives the running executable, a file sure to exist, so size, digests and
// file times can be read from it.
std::wstring ThisImage() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// Cuts each character down to a char, so both sides of a comparison have to go through it.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

constexpr uint32_t kPid = 4000;
constexpr uint32_t kParent = 3000;

class RecordAssemblyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(signService.Loaded());
    // The parent is created at 50 and the child at 100. The order matters, since a parent id whose
    // holder is younger than the child is not taken as its parent.
    seam.AddProcess(kPid, kParent, ScriptedSeam::Ft(100));
    seam.AddProcess(kParent, 4, ScriptedSeam::Ft(50));
    copiesBefore = ZuLiveActionRecordCopies();
  }
  void TearDown() override { EXPECT_EQ(ZuLiveActionRecordCopies(), copiesBefore) << "the event's copy is freed once"; }

  // A queued copy, owned by whoever is handed it.
  static ActionRecord* Copy(const RecordSpec& spec) {
    ActionRecord* copy = ZuAllocateActionRecord();
    if (copy) *copy = *MakeRecord(spec);
    return copy;
  }
  static RecordSpec Spec(const std::wstring& path, uint64_t uid = 0x1234567890ull) {
    RecordSpec s;
    s.pid = kPid;
    s.ppid = kParent;
    s.path = path;
    s.commandLine = L"\"" + path + L"\" /quiet";
    s.workDirectory = L"C:\\Work\\";
    s.uid = uid;
    return s;
  }
  bool Find(uint32_t pid, ProcessItem& out) { return FindLiveProcess(engine, pid, out); }
  // The record an assembly of this image makes into an engine of its own, nothing failing.
  void AssembleUndisturbed(const std::wstring& image, ProcessItem& out) {
    TestEngine reference;
    ASSERT_EQ(OnProcessStart(Copy(Spec(image)), reference), 0);
    ASSERT_TRUE(FindLiveProcess(reference, kPid, out));
    ASSERT_NE(out.ProcessFileSize, 0u);
    ASSERT_FALSE(out.ProcessImpHash.empty());
  }

  ScriptedSeam seam;
  // Puts the scripted library in the slot of the signature service for the length of a test; SetUp
  // stops the test if it did not load.
  SlotOverride signService{g_spCertProbe, StagePath(L"variants\\scripted-certprobe\\CertProbe.dll")};
  TestEngine engine;
  // Count of live event copies before the test's own. A leaked copy leaves the count higher at the
  // end, and one freed twice leaves it lower.
  LONG copiesBefore = 0;
};

TEST_F(RecordAssemblyTest, FillsEveryFieldFromTheEventTheProcessAndItsImage) {
  const std::wstring image = ThisImage();
  TraceCapture trace(g_TraceIntake);
  EXPECT_EQ(OnProcessStart(Copy(Spec(image)), engine), 0);

  ProcessItem item;
  ASSERT_TRUE(Find(kPid, item));
  EXPECT_EQ(item.ProcessUid, 0x1234567890ull) << "the event's key is kept";
  // A key is the process id XORed with its creation time, so the parent's is 3000 ^ Ft(50).
  EXPECT_EQ(item.ParentProcessUid, kParent ^ ScriptedSeam::Ft(50)) << "the parent's key comes from the system";
  EXPECT_EQ(item.ProcessId, kPid);
  EXPECT_EQ(item.ParentProcessId, kParent);
  EXPECT_EQ(item.ProcessPath, image);
  EXPECT_EQ(item.ProcessCommandLine, L"\"" + image + L"\" /quiet");
  EXPECT_EQ(item.ProcessWorkDirectory, L"C:\\Work\\");
  EXPECT_EQ(item.ProcessSignName, L"Scripted Signer");
  uint64_t size = 0;
  ASSERT_TRUE(ZuGetFileSize(image, size));
  EXPECT_EQ(item.ProcessFileSize, size);
  EXPECT_EQ(item.ProcessHash, ComputeFileMd5(image));
  // An MD5 digest is 16 bytes, written as 32 hexadecimal digits.
  EXPECT_EQ(item.ProcessHash.size(), 32u);
  std::wstring importHash;
  ASSERT_TRUE(GetImportHash(image, importHash));
  EXPECT_EQ(item.ProcessImpHash, importHash);
  std::wstring created, changed;
  ASSERT_TRUE(ZuGetFileTimes(image, created, changed));
  EXPECT_EQ(item.ProcessFileCreationTime, created);
  EXPECT_EQ(item.ProcessFileChangeTime, changed);
  EXPECT_EQ(item.ProcessCreationTime, ZuFileTimeToText(ScriptedSeam::Ft(100)));
  EXPECT_EQ(item.CreationTime, ScriptedSeam::Ft(100)) << "set by the insertion";
  // All bits set marks a process that has not ended.
  EXPECT_EQ(item.ExitTime, ~uint64_t{0});
  EXPECT_EQ(trace.Text(), L"");
  EXPECT_EQ(engine.GetNodeCount(), 1);
  EXPECT_EQ(engine.GetAllocatedCount(), 1);
}

TEST_F(RecordAssemblyTest, EventWithoutKeyGetsTheComputedOneAndALine) {
  const struct {
    const char* name;
    bool running;
  } cases[] = {{"process still running", true}, {"process already gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    if (!c.running) seam.RemoveProcess(kPid);
    const uint64_t expected = ZuGetProcessUid(kPid);  // the same seam and clock as the assembly's
    if (c.running) {
      EXPECT_EQ(expected, kPid ^ ScriptedSeam::Ft(100));
    }
    TraceCapture trace(g_TraceIntake);
    OnProcessStart(Copy(Spec(L"", 0)), local);
    ProcessItem item;
    ASSERT_TRUE(FindLiveProcess(local, kPid, item));
    EXPECT_EQ(item.ProcessUid, expected);
    EXPECT_EQ(trace.Text(), L"[PUid==0] Pid:4000 Path:");
  }
}

TEST_F(RecordAssemblyTest, EmptyImagePathGivesNoFileOrTimeAttributes) {
  TraceCapture trace(g_TraceIntake);
  OnProcessStart(Copy(Spec(L"")), engine);
  ProcessItem item;
  ASSERT_TRUE(Find(kPid, item));
  EXPECT_EQ(item.ProcessPath, L"");
  EXPECT_EQ(item.ProcessCommandLine, L"\"\" /quiet");
  EXPECT_EQ(item.ProcessWorkDirectory, L"C:\\Work\\");
  EXPECT_EQ(item.ParentProcessUid, kParent ^ ScriptedSeam::Ft(50));
  for (const vex::SharedText* text : {&item.ProcessSignName, &item.ProcessHash, &item.ProcessImpHash, &item.ProcessFileCreationTime,
                                   &item.ProcessFileChangeTime, &item.ProcessCreationTime})
    EXPECT_EQ(*text, L"");
  EXPECT_EQ(item.ProcessFileSize, 0u);
  EXPECT_EQ(trace.Text(), L"");
}

// A path that is well formed but leads nowhere differs from an empty one: the attribute sequence
// runs, so the signer and the creation-time text are filled, while whatever needs the file itself
// falls back to empty or 0.
TEST_F(RecordAssemblyTest, ImageThatNoLongerExistsIsStillInserted) {
  const std::wstring gone = StagePath(L"no-such-folder\\gone.exe");
  TraceCapture trace(g_TraceIntake);
  OnProcessStart(Copy(Spec(gone)), engine);
  ProcessItem item;
  ASSERT_TRUE(Find(kPid, item));
  EXPECT_EQ(item.ProcessFileSize, 0u);
  EXPECT_EQ(item.ProcessFileCreationTime, L"");
  EXPECT_EQ(item.ProcessFileChangeTime, L"");
  EXPECT_EQ(item.ProcessSignName, L"Scripted Signer") << "the signature service answers for any path";
  EXPECT_EQ(item.ProcessHash, L"") << "no file, no digest";
  EXPECT_EQ(item.ProcessImpHash, L"");
  EXPECT_EQ(item.ProcessCreationTime, ZuFileTimeToText(ScriptedSeam::Ft(100)));
  EXPECT_EQ(trace.Text(), L"");
}

// The event's path comes from outside: one with wildcards, or one that is not fully
// qualified, is never looked up or opened (the signature service would answer for any path).
// Its process still gets its creation-time text.
TEST_F(RecordAssemblyTest, PathsThatDoNotNameOneFileGetNoFileAttributes) {
  const std::wstring image = ThisImage();
  const size_t slash = image.find_last_of(L'\\');
  ASSERT_NE(slash, std::wstring::npos);
  const std::wstring folder = image.substr(0, slash);
  const std::wstring name = image.substr(slash + 1);
  const struct {
    const char* name;
    std::wstring path;
    bool looked;
  } cases[] = {
      {"full path", image, true},
      {"long-path prefix", L"\\\\?\\" + image, true},
      {"last letter a '?'", image.substr(0, image.size() - 1) + L"?", false},
      {"'*' for the name", folder + L"\\*.exe", false},
      {"DOS wildcard '<'", folder + L"\\<", false},
      {"relative to the working folder", name, false},
      {"relative to a drive's folder", image.substr(0, 2) + image.substr(3), false},
      {"rooted without a drive", image.substr(2), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    OnProcessStart(Copy(Spec(c.path)), local);
    ProcessItem item;
    ASSERT_TRUE(FindLiveProcess(local, kPid, item));
    EXPECT_EQ(item.ProcessPath, c.path);
    EXPECT_EQ(item.ProcessSignName, c.looked ? L"Scripted Signer" : L"");
    EXPECT_EQ(item.ProcessFileSize != 0, c.looked);
    EXPECT_EQ(item.ProcessHash.size(), c.looked ? 32u : 0u);
    EXPECT_EQ(item.ProcessImpHash.size(), c.looked ? 32u : 0u);
    EXPECT_EQ(item.ProcessFileCreationTime.empty(), !c.looked);
    EXPECT_EQ(item.ProcessFileChangeTime.empty(), !c.looked);
    EXPECT_EQ(item.ProcessCreationTime, ZuFileTimeToText(ScriptedSeam::Ft(100)));
  }
}

// Both events carry the same id, parent and key, which makes the second a repeat of the same
// process rather than a reuse of its id.
TEST_F(RecordAssemblyTest, DuplicateIsRefusedWithItsLineAndTheTreeKeepsTheFirst) {
  RecordSpec first = Spec(L"");
  first.commandLine = L"first";
  OnProcessStart(Copy(first), engine);
  RecordSpec second = Spec(L"C:\\second.exe");
  second.commandLine = L"second";
  TraceCapture trace(g_TraceIntake);
  OnProcessStart(Copy(second), engine);

  // The trace is captured after the first event, so this line belongs to the refused one and names
  // its path.
  EXPECT_EQ(trace.Text(), L"进程信息插入失败！PID:[4000]Path:C:\\second.exe");
  ProcessItem item;
  ASSERT_TRUE(Find(kPid, item));
  EXPECT_EQ(item.ProcessCommandLine, L"first");
  EXPECT_EQ(engine.GetNodeCount(), 1);
  EXPECT_EQ(engine.GetAllocatedCount(), 1) << "the refused record is released";
}

// The creation-time text and the creation time the record goes in with come from one look at
// the process, and are what the probe's text, the look for a process gone before its event and
// the insertion's own look give, in every state the process can be found in.
TEST_F(RecordAssemblyTest, OneLookAtTheProcessGivesWhatTheProbesAndTheInsertionGive) {
  const uint64_t key = kPid ^ ScriptedSeam::Ft(90);
  const struct {
    const char* name;
    void (*set)(ScriptedSeam& seam);
  } cases[] = {
      {"running", [](ScriptedSeam&) {}},
      {"gone", [](ScriptedSeam& s) { s.RemoveProcess(kPid); }},
      {"refuses every open", [](ScriptedSeam& s) { s.SetUnopenable(kPid); }},
      {"times unreadable", [](ScriptedSeam& s) { s.ProcessAt(kPid).timesReadable = false; }},
      {"creation time unknown", [](ScriptedSeam& s) { s.ProcessAt(kPid).creation = ~uint64_t{0}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(kPid, kParent, ScriptedSeam::Ft(100));
    c.set(seam);
    // The plain way: the probe's text, then the key's time when the process cannot tell.
    std::wstring want = ZuGetProcessCreationTimeText(kPid);
    uint64_t wantCreation = ZuGetProcessCreationTime(kPid);
    if (wantCreation == ~uint64_t{0}) {
      wantCreation = ZuCreationTimeFromUid(key, kPid, seam.Now());
      if (wantCreation != ~uint64_t{0}) want = ZuFileTimeToText(wantCreation);
    }
    OnProcessStart(Copy(Spec(ThisImage(), key)), local);
    ProcessItem item;
    ASSERT_TRUE(FindProcessByUid(local, key, item));
    EXPECT_EQ(item.ProcessCreationTime, want);
    EXPECT_EQ(item.CreationTime, wantCreation);
    EXPECT_FALSE(item.ProcessHash.empty()) << "the file attributes came before it";
  }
}

// A second start for the same id and parent with another key: the first process ended
// unseen. Also when the new process is gone before its event is handled: its key still
// tells when it was created.
TEST_F(RecordAssemblyTest, AStartForAnIdWhoseHolderEndedUnseenReplacesIt) {
  const uint64_t oldKey = kPid ^ ScriptedSeam::Ft(100);
  const uint64_t newKey = kPid ^ ScriptedSeam::Ft(300);
  const struct {
    const char* name;
    bool stillRunning;
  } cases[] = {{"new process running", true}, {"new process already gone", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.AddProcess(kPid, kParent, ScriptedSeam::Ft(100));
    OnProcessStart(Copy(Spec(L"C:\\old.exe", oldKey)), local);
    if (c.stillRunning)
      seam.AddProcess(kPid, kParent, ScriptedSeam::Ft(300));
    else
      seam.RemoveProcess(kPid);
    TraceCapture trace(g_TraceIntake);
    OnProcessStart(Copy(Spec(L"C:\\new.exe", newKey)), local);
    EXPECT_EQ(trace.Text(), L"");

    ProcessItem item;
    ASSERT_TRUE(FindLiveProcess(local, kPid, item));
    EXPECT_EQ(item.ProcessPath, L"C:\\new.exe");
    EXPECT_EQ(item.CreationTime, ScriptedSeam::Ft(300));
    EXPECT_EQ(item.ProcessCreationTime, ZuFileTimeToText(ScriptedSeam::Ft(300)));
    ASSERT_TRUE(FindProcessAtTime(local, kPid, ScriptedSeam::Ft(200), item));
    EXPECT_EQ(item.ProcessUid, oldKey) << "the old holder answers for its own lifetime";
    EXPECT_EQ(item.IsLive, 0);
    EXPECT_EQ(item.ExitTime, ScriptedSeam::Ft(300));
    ASSERT_TRUE(FindProcessAtTime(local, kPid, ScriptedSeam::Ft(400), item));
    EXPECT_EQ(item.ProcessUid, newKey);
    EXPECT_EQ(local.GetNodeCount(), 2);
  }
}

// The parent's key comes from the system while the parent runs; once it has ended, from the
// tracked record the child is linked to, and unknown when there is none.
TEST_F(RecordAssemblyTest, ParentKeyNeverComesFromTheClock) {
  const uint64_t parentKey = kParent ^ ScriptedSeam::Ft(50);
  const struct {
    const char* name;
    bool parentRunning;
    uint64_t trackedParentSeconds;  // 0: the tree holds no record of the parent id
    uint64_t expected;
  } cases[] = {
      {"parent running", true, 0, parentKey},
      {"parent gone, tracked", false, 50, parentKey},
      {"parent gone, not tracked", false, 0, ~uint64_t{0}},
      {"parent gone, its id's holder younger than the child", false, 150, ~uint64_t{0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    if (c.trackedParentSeconds) {
      seam.AddProcess(kParent, 4, ScriptedSeam::Ft(c.trackedParentSeconds));
      RecordSpec parent = Spec(L"C:\\parent.exe", kParent ^ ScriptedSeam::Ft(c.trackedParentSeconds));
      parent.pid = kParent;
      parent.ppid = 4;
      OnProcessStart(Copy(parent), local);
    }
    if (c.parentRunning)
      seam.AddProcess(kParent, 4, ScriptedSeam::Ft(50));
    else
      seam.RemoveProcess(kParent);
    OnProcessStart(Copy(Spec(L"")), local);
    ProcessItem item;
    ASSERT_TRUE(FindLiveProcess(local, kPid, item));
    EXPECT_EQ(item.ParentProcessUid, c.expected);
  }
}

// One event's fault must cost no more than its signer name. The second event, a child of the
// first, shows that the service is still asked afterwards and that the first record can be linked
// to.
TEST_F(RecordAssemblyTest, FaultInsideTheSignatureServiceLeavesTheRecordAndTheNextEventIntact) {
  const std::wstring faulting = L"C:\\fault\\x.exe";
  OnProcessStart(Copy(Spec(faulting)), engine);
  ProcessItem item;
  ASSERT_TRUE(Find(kPid, item));
  EXPECT_EQ(item.ProcessSignName, L"");
  EXPECT_EQ(item.ProcessPath, faulting);

  seam.AddProcess(4001, kPid, ScriptedSeam::Ft(200));
  RecordSpec next = Spec(L"C:\\fine\\y.exe");
  next.pid = 4001;
  next.ppid = kPid;
  OnProcessStart(Copy(next), engine);
  ProcessItem child;
  ASSERT_TRUE(Find(4001, child));
  EXPECT_EQ(child.ProcessSignName, L"Scripted Signer");
  EXPECT_EQ(child.ParentProcessPath, faulting) << "linked to the record of the faulting event";
  EXPECT_EQ(engine.GetNodeCount(), 2);
}

// An exception in the attribute sequence skips the rest of it; one anywhere else costs the
// record. The seam throws on a chosen process-times query: the first is the parent's key, the
// second the creation-time text, the last attribute.
TEST_F(RecordAssemblyTest, ExceptionsAreContainedWithTheirLines) {
  const std::wstring image = ThisImage();
  const struct {
    const char* name;
    int skip;
    bool inserted;
    std::wstring line;
  } cases[] = {
      {"in the creation-time text", 1, true, L"计算进程签名、HASH、创建时间、长度信息失败！" + image},
      {"in the parent's key", 0, false, L"计算进程信息失败！: " + image},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEngine local;
    seam.ThrowOn(SeamCall::QueryProcessTimes, c.skip);
    TraceCapture trace(g_TraceIntake);
    OnProcessStart(Copy(Spec(image)), local);
    seam.ClearThrows();
    EXPECT_EQ(Narrow(trace.Text()), Narrow(c.line));
    ProcessItem item;
    EXPECT_EQ(FindLiveProcess(local, kPid, item), c.inserted);
    EXPECT_EQ(local.GetAllocatedCount(), c.inserted ? 1 : 0);
    if (c.inserted) {
      EXPECT_EQ(item.ProcessSignName, L"Scripted Signer") << "attributes before the failure keep their values";
      EXPECT_EQ(item.ProcessHash, ComputeFileMd5(image));
      EXPECT_FALSE(item.ProcessImpHash.empty());
      EXPECT_FALSE(item.ProcessFileChangeTime.empty());
      EXPECT_EQ(item.ProcessCreationTime, L"");
    }
  }
}

// Assembly with its k-th allocation failing, for every k it reaches: it answers 0, frees the
// event's copy, and the record is either in the tree (attributes left empty from the failure
// on) or released; the tree stays whole.
TEST_F(RecordAssemblyTest, EachAllocationFailsInTurn) {
  const std::wstring image = StagePath(L"Taskrun.dll");
  ProcessItem undisturbed;
  ASSERT_NO_FATAL_FAILURE(AssembleUndisturbed(image, undisturbed));
  for (bool persistent : {false, true}) {
    for (long k = 1;; ++k) {
      SCOPED_TRACE(testing::Message() << "allocation " << k << (persistent ? " on" : ""));
      TestEngine local;
      ActionRecord* record = Copy(Spec(image));
      const LONG copies = ZuLiveActionRecordCopies();
      int result = -1;
      bool failed = false;
      {
        FailingAllocation failing(k, persistent);
        result = OnProcessStart(record, local);
        failing.Disarm();
        failed = failing.Failed();
      }
      EXPECT_EQ(result, 0);
      EXPECT_EQ(ZuLiveActionRecordCopies(), copies - 1);
      EXPECT_LE(local.GetNodeCount(), 1);
      EXPECT_EQ(local.GetAllocatedCount(), local.GetNodeCount()) << "a record not inserted is released";
      ProcessItem item;
      const bool inserted = FindLiveProcess(local, kPid, item);
      if (!failed) {
        ASSERT_TRUE(inserted);
        EXPECT_EQ(item.ProcessHash, undisturbed.ProcessHash);
        EXPECT_EQ(item.ProcessImpHash, undisturbed.ProcessImpHash);
        EXPECT_EQ(item.ProcessCreationTime, undisturbed.ProcessCreationTime);
        break;
      }
      if (inserted) {
        EXPECT_EQ(item.ProcessId, kPid);
        EXPECT_EQ(item.CreationTime, ScriptedSeam::Ft(100));
      }
      if (testing::Test::HasFailure()) return;
    }
  }
}

// Assembly with each file call it makes for the image refused in turn: the record still goes
// in, each image attribute is the one read or its empty fallback, and no handle stays open.
TEST_F(RecordAssemblyTest, EachImageCallFailsInTurn) {
  const std::wstring image = StagePath(L"Taskrun.dll");
  ProcessItem undisturbed;
  ASSERT_NO_FATAL_FAILURE(AssembleUndisturbed(image, undisturbed));
  using vex::ImageCall;
  const struct {
    ImageCall kind;
    const char* name;
  } kinds[] = {{ImageCall::FindEntry, "entry"},
               {ImageCall::OpenFile, "open"},
               {ImageCall::FileSize, "size"},
               {ImageCall::FileInformation, "information"},
               {ImageCall::ReadFile, "read"}};
  // The first walk lets what assembly sets up once (and the system's own handles) settle; the
  // second counts handles.
  unsigned long handles = 0;
  for (int walk = 0; walk < 2; ++walk) {
    if (walk == 1) handles = OwnHandleCount();
    for (const auto& kind : kinds) {
      int refused = 0;
      for (int n = 0;; ++n) {
        SCOPED_TRACE(testing::Message() << kind.name << " call " << n << " walk " << walk);
        ProcessItem item;
        bool inserted = false, refusedOne = false;
        {
          RefusedImageCall refusal(kind.kind, n);
          TestEngine local;
          EXPECT_EQ(OnProcessStart(Copy(Spec(image)), local), 0);
          inserted = FindLiveProcess(local, kPid, item);
          refusedOne = refusal.Refused();
        }
        if (walk == 1) {
          EXPECT_EQ(OwnHandleCount(), handles);
        }
        ASSERT_TRUE(inserted);
        EXPECT_EQ(item.ProcessPath, image);
        EXPECT_EQ(item.ProcessCreationTime, undisturbed.ProcessCreationTime);
        EXPECT_EQ(item.ProcessSignName, undisturbed.ProcessSignName);
        if (!refusedOne) {
          EXPECT_EQ(item.ProcessHash, undisturbed.ProcessHash);
          EXPECT_EQ(item.ProcessImpHash, undisturbed.ProcessImpHash);
          EXPECT_EQ(item.ProcessFileSize, undisturbed.ProcessFileSize);
          break;
        }
        ++refused;
        for (const auto& field : {std::make_pair(&item.ProcessHash, &undisturbed.ProcessHash),
                                  std::make_pair(&item.ProcessImpHash, &undisturbed.ProcessImpHash),
                                  std::make_pair(&item.ProcessFileCreationTime, &undisturbed.ProcessFileCreationTime),
                                  std::make_pair(&item.ProcessFileChangeTime, &undisturbed.ProcessFileChangeTime)})
          EXPECT_TRUE(*field.first == *field.second || field.first->empty()) << field.first->str();
        EXPECT_TRUE(item.ProcessFileSize == undisturbed.ProcessFileSize || item.ProcessFileSize == 0);
        if (testing::Test::HasFailure()) return;
      }
      EXPECT_GT(refused, 0) << kind.name << ": assembly makes such a call";
    }
  }
}

// Nothing may be allocated for a null event, and TearDown confirms that the count of copies has
// not moved either.
TEST_F(RecordAssemblyTest, NullRecordDoesNothing) {
  EXPECT_EQ(OnProcessStart(nullptr, engine), 0);
  EXPECT_EQ(engine.GetAllocatedCount(), 0);
}

}  // namespace
