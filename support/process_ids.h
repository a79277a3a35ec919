// Process ids and values that the whole module reads the same way.
#pragma once

#include <stdint.h>

namespace vex {

inline constexpr uint64_t kAllOnes64 = ~uint64_t{0};
// No process has this id: a parent that is not known, a row that came without an id.
inline constexpr uint32_t kUnknownPid = 0xFFFFFFFFu;
// The system's own pseudo processes have ids up to this one: none of them has an image file
// or is ever pruned, and those below it (idle, system) have no times worth reading.
inline constexpr uint32_t kLastSystemPid = 8;

}  // namespace vex
