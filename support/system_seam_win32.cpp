#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <ctime>

#include "support/filetime.h"
#include "support/handles.h"
#include "support/system_seam.h"

namespace vex {
namespace {

// The 32-bit record: exit status, environment block, affinity, priority, own id, parent id.
static_assert(sizeof(PROCESS_BASIC_INFORMATION) == 24, "the 32-bit basic information record");

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);

// Looked up on first need; once found it is kept, and the module loaded for the lookup stays.
std::atomic<NtQueryInformationProcessFn> g_ntQueryInformationProcess{nullptr};

NtQueryInformationProcessFn NtQueryEntry() {
  NtQueryInformationProcessFn fn = g_ntQueryInformationProcess.load(std::memory_order_acquire);
  if (!fn) {
    if (HMODULE ntdll = ::LoadLibraryA("NTDLL.DLL")) {
      fn = reinterpret_cast<NtQueryInformationProcessFn>(
          reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")));
      if (fn) g_ntQueryInformationProcess.store(fn, std::memory_order_release);
    }
  }
  return fn;
}

constexpr uint64_t kUnsettledCreationTime = 0x5555555555555555ull;

class Win32SystemSeam final : public SystemSeam {
 public:
  ProcessTimes QueryProcessTimes(uint32_t processId) override {
    ProcessTimes t;
    ProcessHandle process = OpenProcessForQuery(processId);
    if (!process) return t;
    t.opened = true;
    FILETIME creation{}, exit{}, kernel{}, user{};
    // For its first moments a starting process reads, under Wine, a filler creation time of
    // every byte 0x55: no time at all, so no key may be made of it.
    if (::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user) &&
        ToU64(creation) != kUnsettledCreationTime) {
      t.read = true;
      t.creation = ToU64(creation);
      t.exit = ToU64(exit);
    }
    return t;
  }

  bool QueryParentProcessId(uint32_t processId, uint32_t* parentId) override {
    NtQueryInformationProcessFn query = NtQueryEntry();
    ProcessHandle process = OpenProcessForQuery(processId);
    if (!query || !process) return false;
    PROCESS_BASIC_INFORMATION info = {};
    ULONG length = 0;
    LONG status = query(process.get(), ProcessBasicInformation, &info, sizeof(info), &length);
    if (status < 0 || length != sizeof(info)) return false;
    *parentId = static_cast<uint32_t>(info.InheritedFromUniqueProcessId);
    return true;
  }

  uint64_t SystemTimeNow() override {
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    return ToU64(now);
  }

  int64_t CalendarSecondsNow() override { return static_cast<int64_t>(std::time(nullptr)); }

  uint32_t WaitForEvent(void* event, uint32_t milliseconds) override {
    return ::WaitForSingleObject(static_cast<HANDLE>(event), milliseconds);
  }

  void* CreateWakeEvent(uint32_t* error) override {
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    *error = event ? 0 : ::GetLastError();
    return event;
  }

  void* StartThread(void* entry, void* context, uint32_t* threadId, uint32_t* error) override {
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(entry), context, 0, &id);
    *threadId = id;
    *error = thread ? 0 : ::GetLastError();
    return thread;
  }
};

Win32SystemSeam g_win32Seam;

}  // namespace

SystemSeam& PlatformSeam() { return g_win32Seam; }

}  // namespace vex
