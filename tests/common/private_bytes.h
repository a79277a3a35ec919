// The process's committed private memory, summed over its address space: what stays in the
// process whichever heap holds it. Wine reports no private-bytes counter of its own.
#pragma once

#include <windows.h>
#include <stddef.h>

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
