// Figures of this process that show what a module leaves behind: committed private memory,
// handles and TLS indices.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <cwchar>
#include <iterator>
#include <string>
#include <vector>

#include "common/platform.h"
#include "support/handles.h"

// The process's committed private memory, summed over its address space: what stays in the
// process whichever heap holds it. Wine reports no private-bytes counter of its own.
inline size_t CommittedPrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION info;
  const char* address = nullptr;
  while (::VirtualQuery(address, &info, sizeof(info)) == sizeof(info)) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    if (next <= address) break;
    address = next;
  }
  return total;
}

// Whether the page holding this address is still committed.
inline bool Committed(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  return ::VirtualQuery(address, &info, sizeof(info)) == sizeof(info) && info.State == MEM_COMMIT;
}

// This process's handles, each with its object type's number.
struct OwnHandle {
  USHORT value;
  BYTE type;
  bool operator<(const OwnHandle& o) const { return value != o.value ? value < o.value : type < o.type; }
};

namespace process_figures_detail {

// Windows: this process's entries in the system's handle table, with the system's type numbers.
inline std::vector<OwnHandle> FromSystemTable() {
  struct Entry {
    ULONG OwnerPid;
    BYTE ObjectType;
    BYTE Flags;
    USHORT Handle;
    PVOID Object;
    ACCESS_MASK Access;
  };
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const QueryFn query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::vector<OwnHandle> own;
  if (!query) return own;
  static std::vector<BYTE> buffer(1 << 20);
  for (int attempt = 0; attempt < 6; ++attempt) {
    ULONG needed = 0;
    if (query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed) >= 0) {
      const ULONG count = *reinterpret_cast<const ULONG*>(buffer.data());
      const Entry* entries = reinterpret_cast<const Entry*>(buffer.data() + sizeof(ULONG));
      own.reserve(256);
      for (ULONG i = 0; i < count; ++i)
        if (entries[i].OwnerPid == ::GetCurrentProcessId()) own.push_back({entries[i].Handle, entries[i].ObjectType});
      return own;
    }
    buffer.resize(buffer.size() * 2);
  }
  return own;
}

// Wine: the type number of one handle of this process, asked of that handle alone; -1 when the
// value names no handle. Wine 8's server walks every process's table to answer the system-wide
// query, and crashes on a process that is just starting (its table's last index is -1 then).
// Types are numbered by their names in the order this process first meets them, in a fixed
// table: a look allocates nothing that stays, which the allocation counts of the tests need.
// Looks come from one thread at a time (a test's own, or the stress host's measuring one).
inline int WineTypeNumber(HANDLE handle) {
  using QueryFn = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  static const QueryFn query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  constexpr LONG kInvalidHandle = static_cast<LONG>(0xC0000008);
  constexpr int kMaxTypes = 64, kMaxName = 64;
  static wchar_t names[kMaxTypes][kMaxName];
  static int known = 0;
  if (!query) return -1;
  // OBJECT_TYPE_INFORMATION: the name's counted string first, its text after the structure.
  struct CountedText {
    USHORT Length;
    USHORT MaximumLength;
    const wchar_t* Buffer;
  };
  alignas(8) BYTE info[1024];
  ULONG length = 0;
  const LONG status = query(handle, 2 /* ObjectTypeInformation */, info, sizeof(info), &length);
  if (status == kInvalidHandle) return -1;
  wchar_t name[kMaxName] = L"?";  // a handle whose type Wine would not say is still a handle
  if (status >= 0) {
    const CountedText& text = *reinterpret_cast<const CountedText*>(info);
    const size_t n = std::min<size_t>(text.Length / sizeof(wchar_t), kMaxName - 1);
    std::copy(text.Buffer, text.Buffer + n, name);
    name[n] = L'\0';
  }
  for (int i = 0; i < known; ++i)
    if (std::wcscmp(name, names[i]) == 0) return i + 1;
  if (known == kMaxTypes) return 0;
  std::wcscpy(names[known], name);
  return ++known;
}

// Wine hands out the lowest free slot of a process's table (values 4, 8, 12, ...), so its
// handles lie packed from the bottom, with holes only where handles were closed below one that
// stays. The walk ends after kFreeRun free slots in a row above every handle seen so far, and
// never below the highest value an earlier walk met. Over every look of the suite's Wine
// entries and of the validation kit (426 looks, up to 74 handles) the longest run of free
// slots below a used one was 7; 64, nine times that, leaves a test room to close dozens of
// handles below one that stays between two looks. Each slot is one server call (some 30 us on
// a busy machine here), so the run is what a look of a small table costs most.
constexpr int kFreeRun = 64;

inline std::vector<OwnHandle> FromOwnTable() {
  static uintptr_t highest = 0;
  std::vector<OwnHandle> own;
  own.reserve(256);
  int freeRun = 0;
  for (uintptr_t value = 4; freeRun < kFreeRun || value <= highest; value += 4) {
    const int type = WineTypeNumber(reinterpret_cast<HANDLE>(value));
    if (type < 0) {
      ++freeRun;
      continue;
    }
    freeRun = 0;
    own.push_back({static_cast<USHORT>(value), static_cast<BYTE>(type)});
    highest = std::max(highest, value);
  }
  return own;
}

}  // namespace process_figures_detail

// This process's handles: the system's handle table on Windows; under Wine the process's own
// table, walked handle by handle.
inline std::vector<OwnHandle> OwnHandles() {
  return RunningOnWine() ? process_figures_detail::FromOwnTable() : process_figures_detail::FromSystemTable();
}

// This process's open handles: the system's own count on Windows; Wine answers
// GetProcessHandleCount with 0, so there the handle table is counted.
inline unsigned long OwnHandleCount() {
  if (!RunningOnWine()) {
    DWORD count = 0;
    if (::GetProcessHandleCount(::GetCurrentProcess(), &count)) return count;
  }
  return static_cast<unsigned long>(OwnHandles().size());
}

// The object type number this system gives what this handle names (-1: not in the table).
inline int HandleTypeNumber(HANDLE handle) {
  if (RunningOnWine()) return process_figures_detail::WineTypeNumber(handle);
  int type = -1;
  for (const OwnHandle& h : OwnHandles())
    if (h.value == static_cast<USHORT>(reinterpret_cast<uintptr_t>(handle))) type = h.type;
  return type;
}

// The object type numbers this system gives semaphores and events.
inline int SemaphoreTypeNumber() {
  const SemaphoreHandle probe(::CreateSemaphoreW(nullptr, 0, 1, nullptr));
  return HandleTypeNumber(probe.get());
}
inline int EventTypeNumber() {
  const EventHandle probe(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  return HandleTypeNumber(probe.get());
}

// This process's open handles to processes: unlike the whole count, not moved by the lock
// semaphores the system makes lazily under contention.
inline unsigned long OwnProcessHandleCount() {
  static const int processType = [] {
    const ProcessHandle probe(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
    return HandleTypeNumber(probe.get());
  }();
  unsigned long count = 0;
  for (const OwnHandle& h : OwnHandles()) count += h.type == processType;
  return count;
}

// Handles that stayed since the last look. Wine gives a critical section its semaphore the
// first time a thread has to wait for it, and the thread layer a thread that waits for a mutex
// its event, and they stay: once each, however many runs follow. A handle a run leaves behind
// comes again with every run, and a handle of any other kind is one at once.
class HandlesLeftBehind {
 public:
  HandlesLeftBehind() : seen_(Sorted()) {}

  // Empty when only such lock handles stayed since the last look.
  std::string Look() {
    const std::vector<OwnHandle> now = Sorted();
    std::vector<OwnHandle> stayed;
    std::set_difference(now.begin(), now.end(), seen_.begin(), seen_.end(), std::back_inserter(stayed));
    std::string fault;
    for (const OwnHandle& h : stayed) {
      if (h.type != semaphoreType_ && h.type != eventType_)
        fault += "handle " + std::to_string(h.value) + " of type " + std::to_string(int{h.type}) + " stayed; ";
    }
    lockWaits_ += static_cast<int>(stayed.size());
    seen_ = now;
    return fault;
  }
  // What stayed since the last look is taken as it stands: what a first run made once.
  void Forget() { seen_ = Sorted(); }
  // The lock handles that stayed over every look.
  int LockWaits() const { return lockWaits_; }

 private:
  static std::vector<OwnHandle> Sorted() {
    std::vector<OwnHandle> handles = OwnHandles();  // first: its buffer is taken once
    std::sort(handles.begin(), handles.end());
    return handles;
  }
  const int semaphoreType_ = SemaphoreTypeNumber();
  const int eventType_ = EventTypeNumber();
  std::vector<OwnHandle> seen_;
  int lockWaits_ = 0;
};

// The lowest free TLS index: it rises while a module leaks indices.
inline DWORD LowestFreeTlsIndex() {
  const DWORD index = ::TlsAlloc();
  ::TlsFree(index);
  return index;
}
