// Times held as text: local wall-clock time as "YYYY-MM-DD HH:MM:SS".
#pragma once

#include <stdint.h>

#include <string>

// A FILETIME value (UTC) as local-time text, converted with the offset in effect now.
// Empty when the value cannot be split into calendar fields.
std::wstring ZuFileTimeToText(uint64_t fileTime);
// The current local time as time text.
std::wstring ZuGetLocalTimeText();
