// The running processes, through WMI or through the system's process-id list.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "engine/population.h"

// 1 when the query ran and its result could be walked (also with no rows), 0 otherwise.
int ZuEnumProcessForWmi(std::vector<WmiProcessRow>& rows);
// size: in, the buffer's bytes; out, the bytes filled. Returns the number of ids, 0 on failure.
uint32_t ZuEnumProcessForApi(uint32_t* ids, uint32_t& size);
