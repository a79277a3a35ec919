#include "probes/record_assembly.h"

#include "intake/action_queue.h"
#include "probes/common_startup.h"
#include "probes/image_attributes.h"
#include "probes/process_attributes.h"
#include "support/system_seam.h"
#include "support/time_text.h"
#include "support/trace_streams.h"

namespace {

// The image path straight from the event, for the last-resort line: nothing to allocate.
void WriteEventImagePath(std::wostream& trace, const ActionRecord& record) {
  const size_t n = BoundedTextLength(record.ImagePath, kActionImagePathUnits);
  for (size_t i = 0; i < n; ++i) trace.put(static_cast<wchar_t>(record.ImagePath[i]));
}

// The creation-time text from one look at the process: what ZuGetProcessCreationTimeText gives,
// unless the process was gone before its event was handled. Then the event's key still says
// when it started, where the probe could only give the present moment.
// creation gets the creation time as ZuGetProcessCreationTime would give it now, and looked
// says it was set.
void SetCreationTimeText(ProcessItem& item, bool& looked, uint64_t& creation) {
  if (item.ProcessId < vex::kLastSystemPid) {
    item.ProcessCreationTime = L"0";
    looked = true;
    creation = 0;
    return;
  }
  const vex::ProcessTimes times = vex::Seam().QueryProcessTimes(item.ProcessId);
  const bool read = times.opened && times.read;
  looked = true;
  creation = read ? times.creation : vex::kAllOnes64;
  item.ProcessCreationTime = read ? ZuFileTimeToText(times.creation) : ZuGetLocalTimeText();
  if (!read || times.creation == vex::kAllOnes64) {
    const uint64_t created = ZuCreationTimeFromUid(item.ProcessUid, item.ProcessId, vex::Seam().SystemTimeNow());
    if (created != vex::kAllOnes64) item.ProcessCreationTime = ZuFileTimeToText(created);
  }
}

// Signer, size, digest, file times, import hash and creation-time text, in this order; the
// first exception ends the sequence and keeps what was set before it.
void CollectFileAttributes(ProcessItem& item, bool& looked, uint64_t& creation) {
  PVOID saved = nullptr;
  ZuDisableFsRedirection(&saved);
  try {
    ZuCollectImageFileAttributes(item);
    SetCreationTimeText(item, looked, creation);
  } catch (...) {
    g_TraceIntake << L"计算进程签名、HASH、创建时间、长度信息失败！" << item.ProcessPath;
  }
  ZuRevertFsRedirection(saved);
}

}  // namespace

int OnProcessStart(ActionRecord* record, CZuProcessEnvLibrary& engine) {
  if (!record) return 0;
  OwnedItem item = engine.AllocateOwnedItem();
  if (!item) {
    ZuFreeActionRecord(record);
    return 0;
  }
  try {
    item->ProcessPath = ActionImagePathText(*record);
    item->ProcessWorkDirectory = ActionWorkDirectoryText(*record);
    item->ProcessCommandLine = ActionCommandLineText(*record);
    const uint32_t processId = record->ProcessId;
    const uint32_t parentProcessId = record->ParentProcessId;

    if (record->ProcessUid != 0) {
      item->ProcessUid = record->ProcessUid;
    } else {
      g_TraceIntake << L"[PUid==0] Pid:" << processId << L" Path:" << item->ProcessPath;
      item->ProcessUid = ZuGetProcessUid(processId);
    }
    item->ProcessId = processId;
    item->ParentProcessId = parentProcessId;
    // A parent that has ended has no key the system can give; a key made from the clock
    // would name no process. Left unknown here, Insert takes it from the linked parent.
    if (!ZuQueryProcessUid(parentProcessId, item->ParentProcessUid)) item->ParentProcessUid = vex::kAllOnes64;

    // The look at the process for its creation-time text also serves the insertion.
    bool looked = false;
    uint64_t creation = 0;
    if (!item->ProcessPath.empty()) CollectFileAttributes(*item, looked, creation);

    if ((looked ? engine.InsertLookedUp(item, creation) : engine.Insert(item)) != 1)
      g_TraceIntake << L"进程信息插入失败！PID:[" << processId << L"]Path:" << item->ProcessPath;
  } catch (...) {
    g_TraceIntake << L"计算进程信息失败！: ";
    WriteEventImagePath(g_TraceIntake, *record);
  }
  item.reset();
  ZuFreeActionRecord(record);
  return 0;
}
