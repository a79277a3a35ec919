// The narrow seam through which the process tree and the event worker reach the system:
// process identity and times, the clocks, the wait for the wake event and the start of the
// worker thread and the event that wakes it. Production runs on
// the Win32 seam; tests install a scripted one to play processes and time without sleeping.
#pragma once

#include <stdint.h>

#include "support/process_ids.h"

namespace vex {


// What one look at a process found. Opening follows the query-only rule (full query right,
// then the limited one); the handle never outlives the look.
struct ProcessTimes {
  bool opened = false;  // the process could be opened
  bool read = false;    // its times could be read (only when opened)
  uint64_t creation = 0;
  uint64_t exit = 0;
};

class SystemSeam {
 public:
  // Creation and exit time of the process with this id as the system reports them now.
  virtual ProcessTimes QueryProcessTimes(uint32_t processId) = 0;
  // Id of the process that created this one (basic information class 0); false when the
  // process cannot be opened or the query is unavailable or fails.
  virtual bool QueryParentProcessId(uint32_t processId, uint32_t* parentId) = 0;
  // Current system time as a FILETIME value (UTC).
  virtual uint64_t SystemTimeNow() = 0;
  // Current calendar time in whole seconds since 1970-01-01 UTC.
  virtual int64_t CalendarSecondsNow() = 0;
  // Waits for an event handle; returns what WaitForSingleObject would (0 signalled,
  // 0x102 timed out, 0xFFFFFFFF failed).
  virtual uint32_t WaitForEvent(void* event, uint32_t milliseconds) = 0;
  // A new auto-reset event, not signalled, to wake the worker: its handle, or null with the
  // system's error code in *error.
  virtual void* CreateWakeEvent(uint32_t* error) = 0;
  // Starts a thread at the platform thread routine `entry` with `context`: its handle and id,
  // or null with the system's error code in *error.
  virtual void* StartThread(void* entry, void* context, uint32_t* threadId, uint32_t* error) = 0;

 protected:
  ~SystemSeam() = default;
};

// The seam in use. Never null: without an installed one it is the platform's.
SystemSeam& Seam();
// Installs a seam for tests (null restores the platform's) and returns the one it replaces.
SystemSeam* SetSeam(SystemSeam* seam);
// The platform's seam itself, for scripted seams that pass some calls through: Win32 in the
// module, a stand-in that sees no process in the native build.
SystemSeam& PlatformSeam();

// The probes' and digests' own calls to the system for an image: the open of its process and
// that process's image name, the file's directory entry, and the open, size, information and
// reads of the file. A test installs a check asked before each; false makes that call fail as if
// the system had refused it (a refused open of the process: access denied).
enum class ImageCall { OpenProcess, ProcessImageName, FindEntry, OpenFile, FileSize, FileInformation, ReadFile };
using ImageCallCheck = bool (*)(ImageCall call);
// Installs a check (null: every call goes to the system) and returns the one it replaces.
ImageCallCheck SetImageCallCheck(ImageCallCheck check);
// Whether this call may go to the system: always, without an installed check.
bool ImageCallAllowed(ImageCall call);

inline constexpr uint32_t kWaitSignalled = 0;
inline constexpr uint32_t kWaitTimedOut = 0x102;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;

}  // namespace vex
