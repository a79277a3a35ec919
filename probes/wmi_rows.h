// One row of the WMI process list from the four property values as Get returned them
// (VT_EMPTY for a property that could not be read).
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "probes/process_enumeration.h"

WmiProcessRow ZuWmiRowFromProperties(const VARIANT& processId, const VARIANT& commandLine,
                                     const VARIANT& executablePath, const VARIANT& parentProcessId);
