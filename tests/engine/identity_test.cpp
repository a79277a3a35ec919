#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/scripted_seam.h"
#include "engine/process_env_library.h"
#include "support/handles.h"

namespace {

constexpr uint64_t kAllOnes = vex::kAllOnes64;
constexpr uint32_t kUnknown = vex::kUnknownPid;

uint64_t Both(uint32_t half) { return (uint64_t{half} << 32) | half; }

// The fallbacks, played through the seam.
TEST(IdentityProbes, FollowWhatTheSystemLetsThemRead) {
  ScriptedSeam seam;
  const uint64_t created = ScriptedSeam::Ft(1234) + 5678;
  const uint32_t nowSeconds = static_cast<uint32_t>(seam.CalendarSecondsNow());
  struct Case {
    const char* name;
    uint32_t pid;
    bool exists, openable, timesReadable, parentReadable;
    uint64_t creation;
    uint32_t parent;
    uint64_t uid;
  };
  const Case cases[] = {
      {"running", 1000, true, true, true, true, created, 600, 1000 ^ created},
      {"no such process", 1004, false, false, false, false, kAllOnes, kUnknown, 1004 ^ Both(nowSeconds)},
      {"refuses to open", 1008, true, false, true, true, kAllOnes, kUnknown, 1008 ^ Both(nowSeconds)},
      {"times unreadable", 1012, true, true, false, true, kAllOnes, 600, 1012 ^ Both(nowSeconds)},
      {"parent unreadable", 1016, true, true, true, false, created, kUnknown, 1016 ^ created},
      {"id 0", 0, true, true, true, true, 0, 600, kAllOnes},
      {"id 4", 4, true, true, true, true, 0, 600, kAllOnes ^ 4},
      {"id 7 unopenable", 7, false, false, false, false, 0, kUnknown, kAllOnes ^ 7},
      {"id 8 is ordinary", 8, true, true, true, true, created, 600, 8 ^ created},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.exists) {
      ScriptedSeam::Process& p = seam.AddProcess(c.pid, 600, created);
      p.openable = c.openable;
      p.timesReadable = c.timesReadable;
      p.parentReadable = c.parentReadable;
    }
    EXPECT_EQ(ZuGetProcessCreationTime(c.pid), c.creation);
    EXPECT_EQ(ZuGetParentProcessId(c.pid), c.parent);
    EXPECT_EQ(ZuGetProcessUid(c.pid), c.uid);
  }
  EXPECT_EQ(static_cast<int64_t>(ZuGetProcessUid(0)), -1);
  EXPECT_EQ(static_cast<int64_t>(ZuGetProcessUid(4)), -5);
}

TEST(IdentityProbes, KeyOfAnUnopenableProcessFollowsTheClock) {
  ScriptedSeam seam;
  const uint64_t before = ZuGetProcessUid(2000);
  seam.Advance(1);
  const uint64_t after = ZuGetProcessUid(2000);
  EXPECT_NE(before, after);
  EXPECT_EQ((before ^ 2000) >> 32, (before ^ 2000) & 0xFFFFFFFFu);
}

// Against real processes: a child of this test process that waits long enough to be looked at.
class RunningChild {
 public:
  RunningChild() {
    GetSystemTimeAsFileTime(&before_);
    // ping starts no process of its own, so killing it leaves nothing behind.
    std::wstring cmd = L"ping.exe -n 30 127.0.0.1";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (::CreateProcessW(L"C:\\windows\\system32\\ping.exe", &cmd[0], nullptr, nullptr, FALSE,
                         CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      process_.reset(pi.hProcess);
      ThreadHandle thread(pi.hThread);
      pid_ = pi.dwProcessId;
    }
    GetSystemTimeAsFileTime(&after_);
  }
  ~RunningChild() { Kill(); }
  void Kill() {
    End();
    process_.reset();
  }
  // Ended, but the handle keeps the process object (and its times) around.
  void End() {
    if (!process_) return;
    ::TerminateProcess(process_.get(), 1);
    ::WaitForSingleObject(process_.get(), 5000);
  }
  bool ok() const { return pid_ != 0; }
  DWORD pid() const { return pid_; }
  HANDLE handle() const { return process_.get(); }
  static uint64_t U64(const FILETIME& f) { return (uint64_t{f.dwHighDateTime} << 32) | f.dwLowDateTime; }
  uint64_t before() const { return U64(before_); }
  uint64_t after() const { return U64(after_); }

 private:
  ProcessHandle process_;
  DWORD pid_ = 0;
  FILETIME before_{}, after_{};
};

TEST(IdentityProbesOnWine, ReadTheRunningChildAsTheSystemReportsIt) {
  RunningChild child;
  ASSERT_TRUE(child.ok()) << "could not start ping.exe";
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(child.handle(), &created, &exited, &kernel, &user));

  const uint64_t creation = ZuGetProcessCreationTime(child.pid());
  EXPECT_EQ(creation, RunningChild::U64(created));
  const uint64_t slack = ScriptedSeam::kSecond;  // the two clocks may round differently
  EXPECT_GE(creation + slack, child.before());
  EXPECT_LE(creation, child.after() + slack);

  EXPECT_EQ(ZuGetParentProcessId(child.pid()), ::GetCurrentProcessId());
  EXPECT_EQ(ZuGetProcessUid(child.pid()) ^ child.pid(), creation);
  // The test process itself: its own key, and a creator other than itself.
  const DWORD self = ::GetCurrentProcessId();
  EXPECT_EQ(ZuGetProcessUid(self) ^ self, ZuGetProcessCreationTime(self));
  EXPECT_NE(ZuGetParentProcessId(self), self);
}

// The cleanup pass against the system's own answers: a running process as recorded is kept
// whatever the interval; once it has ended, without any exit event, the exit time the system
// reports is taken and the record goes with a zero interval.
TEST(IdentityProbesOnWine, CleanupKeepsARunningProcessAndDropsItOnceEnded) {
  RunningChild child;
  ASSERT_TRUE(child.ok()) << "could not start ping.exe";
  CZuProcessEnvLibrary engine;
  ProcessItem* item = engine.AllocateItem();
  ASSERT_NE(item, nullptr);
  item->ProcessId = child.pid();
  item->ParentProcessId = ::GetCurrentProcessId();
  ASSERT_EQ(engine.Insert(item), 1);

  engine.ClearDeadItem(0);
  ProcessItem copy;
  ASSERT_TRUE(engine.FindLiveProcess(child.pid(), copy));
  EXPECT_EQ(copy.ExitTime, kAllOnes);

  child.End();
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(child.handle(), &created, &exited, &kernel, &user));
  ASSERT_NE(RunningChild::U64(exited), 0u);
  engine.ClearDeadItem(0);
  EXPECT_EQ(engine.GetNodeCount(), 0);
  EXPECT_EQ(engine.GetAllocatedCount(), 0);
}

TEST(IdentityProbesOnWine, FallBackForIdsNoProcessHas) {
  // Ids are reused at once here, so an ended child's id is no good: take ids far above any
  // the system hands out, and make sure of it.
  for (uint32_t pid : {0x00FFFFFCu, 0x3FFFFFF8u}) {
    SCOPED_TRACE(pid);
    ASSERT_FALSE(ProcessHandle(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)));
    const uint32_t t0 = static_cast<uint32_t>(std::time(nullptr));
    const uint64_t uid = ZuGetProcessUid(pid);
    const uint32_t t1 = static_cast<uint32_t>(std::time(nullptr));
    EXPECT_EQ(ZuGetProcessCreationTime(pid), kAllOnes);
    EXPECT_EQ(ZuGetParentProcessId(pid), kUnknown);
    const uint64_t provisional = uid ^ pid;
    EXPECT_EQ(provisional >> 32, provisional & 0xFFFFFFFFu);
    EXPECT_GE(provisional >> 32, t0);
    EXPECT_LE(provisional >> 32, t1);
  }
}

TEST(IdentityProbesOnWine, IdleAndSystemIds) {
  EXPECT_EQ(ZuGetProcessCreationTime(0), 0u);
  EXPECT_EQ(ZuGetProcessCreationTime(4), 0u);
  EXPECT_EQ(static_cast<int64_t>(ZuGetProcessUid(0)), -1);
  EXPECT_EQ(static_cast<int64_t>(ZuGetProcessUid(4)), -5);
}

}  // namespace
