// What tells one process instance from another: its creation time, its creator's id and the
// key made of both. The system is reached through the seam only; each probe falls back to a
// value of its own instead of failing.
#include "engine/process_env_library.h"

#include "support/system_seam.h"

uint64_t ZuGetProcessCreationTime(uint32_t processId) {
  uint64_t creation = vex::kAllOnes64;
  const vex::ProcessTimes times = vex::Seam().QueryProcessTimes(processId);
  if (times.opened && times.read) creation = times.creation;
  if (processId < vex::kLastSystemPid) return 0;
  return creation;
}

uint32_t ZuGetParentProcessId(uint32_t processId) {
  uint32_t parent = vex::kUnknownPid;
  if (!vex::Seam().QueryParentProcessId(processId, &parent)) return vex::kUnknownPid;
  return parent;
}

uint64_t ZuGetProcessUid(uint32_t processId) {
  uint64_t creation = 0;
  return ZuGetProcessUidAndCreationTime(processId, creation);
}

uint64_t ZuGetProcessUidAndCreationTime(uint32_t processId, uint64_t& creationTime) {
  // Without the real creation time the key is made from the current second, in both halves.
  const uint32_t seconds = static_cast<uint32_t>(vex::Seam().CalendarSecondsNow());
  uint64_t creation = (uint64_t{seconds} << 32) | seconds;
  const vex::ProcessTimes times = vex::Seam().QueryProcessTimes(processId);
  const bool read = times.opened && times.read;
  if (read) creation = times.creation;
  if (processId < vex::kLastSystemPid) creation = vex::kAllOnes64;
  creationTime = processId < vex::kLastSystemPid ? 0 : read ? times.creation : vex::kAllOnes64;
  return uint64_t{processId} ^ creation;
}

bool ZuQueryProcessUid(uint32_t processId, uint64_t& uid) {
  if (processId < vex::kLastSystemPid) {
    uid = uint64_t{processId} ^ vex::kAllOnes64;
    return true;
  }
  const vex::ProcessTimes times = vex::Seam().QueryProcessTimes(processId);
  if (!times.opened || !times.read) return false;
  uid = uint64_t{processId} ^ times.creation;
  return true;
}

uint64_t ZuCreationTimeFromUid(uint64_t processUid, uint32_t processId, uint64_t now) {
  const uint64_t creation = processUid ^ processId;
  const bool madeFromClock = static_cast<uint32_t>(creation >> 32) == static_cast<uint32_t>(creation);
  if (creation == 0 || madeFromClock || creation > now) return vex::kAllOnes64;
  return creation;
}
