#include <windows.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "common/idle_child.h"
#include "common/platform.h"
#include "common/scripted_seam.h"
#include "engine/process_env_library.h"
#include "support/filetime.h"
#include "support/handles.h"

namespace {

constexpr uint64_t kAllOnes = vex::kAllOnes64;
constexpr uint32_t kUnknown = vex::kUnknownPid;

// Against real processes: a child of this test process that lives until it is ended.
class RunningChild {
 public:
  RunningChild() {
    GetSystemTimeAsFileTime(&before_);
    child_.Start();
    GetSystemTimeAsFileTime(&after_);
  }
  void Kill() { child_.Kill(); }
  // Ended, but the handle keeps the process object (and its times) around.
  void End() { child_.End(); }
  bool ok() const { return child_.ok(); }
  DWORD pid() const { return child_.pid(); }
  HANDLE handle() const { return child_.handle(); }
  uint64_t before() const { return vex::ToU64(before_); }
  uint64_t after() const { return vex::ToU64(after_); }

 private:
  FILETIME before_{};
  IdleChild child_;
  FILETIME after_{};
};

TEST(IdentityProbesOnWine, ReadTheRunningChildAsTheSystemReportsIt) {
  RunningChild child;
  ASSERT_TRUE(child.ok()) << "could not start test-hosts\\IdleChild.exe";
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(child.handle(), &created, &exited, &kernel, &user));

  const uint64_t creation = ZuGetProcessCreationTime(child.pid());
  EXPECT_EQ(creation, vex::ToU64(created));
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

// A child looked at the moment CreateProcess returns. Windows keeps its creation time from
// the moment the process exists; Wine gives a starting process a filler time (every byte 0x55)
// for its first moments, which must read as no time at all, never as a key.
TEST(IdentityProbesOnWine, AChildJustStartedIsReadAtOnce) {
  RunningChild child;
  ASSERT_TRUE(child.ok()) << "could not start test-hosts\\IdleChild.exe";
  const uint64_t creation = ZuGetProcessCreationTime(child.pid());
  const uint64_t uid = ZuGetProcessUid(child.pid());
  EXPECT_NE(creation, 0x5555555555555555ull) << "the filler passed for a creation time";
  EXPECT_NE(uid ^ child.pid(), 0x5555555555555555ull) << "a key was made of the filler";
  const uint64_t slack = ScriptedSeam::kSecond;
  if (creation != kAllOnes) {
    EXPECT_GE(creation + slack, child.before());
    EXPECT_LE(creation, child.after() + slack);
  }
  if (RunningOnWine())
    GTEST_SKIP() << "Wine may give a process in its first moments a filler creation time; that it is read at once "
                    "is checked on Windows";
  EXPECT_NE(creation, kAllOnes) << "no creation time for a process that exists";
  EXPECT_EQ(uid ^ child.pid(), creation);
}

// The cleanup pass against the system's own answers: a running process as recorded is kept
// whatever the interval; once it has ended, without any exit event, the exit time the system
// reports is taken and the record goes with a zero interval.
TEST(IdentityProbesOnWine, CleanupKeepsARunningProcessAndDropsItOnceEnded) {
  RunningChild child;
  ASSERT_TRUE(child.ok()) << "could not start test-hosts\\IdleChild.exe";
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
  ASSERT_NE(vex::ToU64(exited), 0u);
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
