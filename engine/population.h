// Where the population gets its view of the running processes: the two enumerations and the
// image-path probe. The module uses the system's; tests install scripted ones to drive either
// road (the process-id road, for one, only runs where WMI fails).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "probes/process_enumeration.h"

struct PopulationSource {
  int (*EnumerateWmi)(std::vector<WmiProcessRow>& rows);
  uint32_t (*EnumerateApi)(uint32_t* ids, uint32_t& size);
  bool (*ImagePath)(uint32_t processId, std::wstring& text);
};

// The id buffer of the process-id road: 2000 ids, 8000 bytes.
inline constexpr uint32_t kPopulationIdCapacity = 2000;

const PopulationSource& ZuSystemPopulationSource() noexcept;
// Installs a source for tests (null restores the system's); returns the one in use before.
// Only while no population runs.
const PopulationSource* SetPopulationSource(const PopulationSource* source) noexcept;
