// A FILETIME as the 64-bit count of 100 ns units the module keeps.
#pragma once

#include <windows.h>
#include <stdint.h>

namespace vex {

inline uint64_t ToU64(const FILETIME& ft) { return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime; }

}  // namespace vex
