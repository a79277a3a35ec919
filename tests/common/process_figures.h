// Figures of this process that show what a module leaves behind: committed private memory,
// handles and TLS indices.
#pragma once

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "common/platform.h"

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

// This process's entries in the system's handle table, each with its object type's number.
struct OwnHandle {
  USHORT value;
  BYTE type;
  bool operator<(const OwnHandle& o) const { return value != o.value ? value < o.value : type < o.type; }
};

inline std::vector<OwnHandle> OwnHandles() {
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
  int type = -1;
  for (const OwnHandle& h : OwnHandles())
    if (h.value == static_cast<USHORT>(reinterpret_cast<uintptr_t>(handle))) type = h.type;
  return type;
}

// The object type numbers this system gives semaphores and events.
inline int SemaphoreTypeNumber() {
  const HANDLE probe = ::CreateSemaphoreW(nullptr, 0, 1, nullptr);
  const int type = HandleTypeNumber(probe);
  ::CloseHandle(probe);
  return type;
}
inline int EventTypeNumber() {
  const HANDLE probe = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  const int type = HandleTypeNumber(probe);
  ::CloseHandle(probe);
  return type;
}

// This process's open handles to processes: unlike the whole count, not moved by the lock
// semaphores the system makes lazily under contention.
inline unsigned long OwnProcessHandleCount() {
  static const int processType = [] {
    const HANDLE probe = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId());
    const int type = HandleTypeNumber(probe);
    ::CloseHandle(probe);
    return type;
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
