// One row of a scripted WMI process list.
#pragma once

#include <stdint.h>

#include "engine/population.h"

inline WmiProcessRow Row(uint32_t pid, uint32_t parent, const wchar_t* path = L"", const wchar_t* commandLine = L"") {
  WmiProcessRow row;
  row.ProcessId = pid;
  row.ParentProcessId = parent;
  row.ExecutablePath = path;
  row.CommandLine = commandLine;
  return row;
}
