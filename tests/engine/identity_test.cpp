/*
 * Checks the probes for creation time, parent id and instance key against a scripted system. One
 * test runs a table of cases through all three, the other moves the clock. The probes take no seam
 * argument, so a ScriptedSeam must be alive before they are called.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/scripted_seam.h"
#include "engine/process_env_library.h"

namespace {

constexpr uint64_t kAllOnes = vex::kAllOnes64;
constexpr uint32_t kUnknown = vex::kUnknownPid;

uint64_t Both(uint32_t half) { return (uint64_t{half} << 32) | half; }

// The fallbacks, played through the seam.
TEST(IdentityProbes, FollowWhatTheSystemLetsThemRead) {
  ScriptedSeam seam;
  const uint64_t created = ScriptedSeam::Ft(1234) + 5678;
  // Read once for every row, so the expected keys hold only while the scripted clock stands still.
  const uint32_t nowSeconds = static_cast<uint32_t>(seam.CalendarSecondsNow());
  struct Case {
    const char* name;
    uint32_t pid;
    bool exists, openable, timesReadable, parentReadable;
    uint64_t creation;
    uint32_t parent;
    uint64_t uid;
  };
  // A refused open spoils both answers, while unreadable times or an unreadable parent spoil just
  // their own. Ids 0, 4 and 7 expect creation 0 whatever is scripted, yet 0 and 4 still report
  // parent 600.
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
  // All ones with bit 2 cleared by the id ends in FB, which is -5 when signed.
  EXPECT_EQ(static_cast<int64_t>(ZuGetProcessUid(4)), -5);
}

TEST(IdentityProbes, KeyOfAnUnopenableProcessFollowsTheClock) {
  ScriptedSeam seam;
  const uint64_t before = ZuGetProcessUid(2000);
  seam.Advance(1);
  const uint64_t after = ZuGetProcessUid(2000);
  EXPECT_NE(before, after);
  // The id alters just the low half, so it is XORed away before the halves are compared.
  EXPECT_EQ((before ^ 2000) >> 32, (before ^ 2000) & 0xFFFFFFFFu);
}

}  // namespace
