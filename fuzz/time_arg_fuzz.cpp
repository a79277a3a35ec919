// procenv's time arguments on any text. Beyond the sanitizers: local time text that parses
// formats back to itself (in the plain form) and survives the trip through FILETIME units; a
// FILETIME number comes back from its own decimal text; and any units up to the year 9999 go
// to a calendar time and back, losing only what lies below a second.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "procenv/time_arg.h"

using namespace procenv;

namespace {

bool Same(const CalendarTime& a, const CalendarTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}

// The text form has four digits for the year: units from 10000-01-01 on print as a text the
// parser does not take back.
uint64_t UnitsBeyondTheText() {
  CalendarTime last;
  last.year = 9999;
  last.month = 12;
  last.day = 31;
  last.hour = 23;
  last.minute = 59;
  last.second = 59;
  return CalendarToFileTimeUnits(last) + 10000000ull;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Bytes as characters, with a few high ones so wide characters and look-alike digits occur.
  std::wstring text;
  for (size_t i = 0; i < size; ++i) text.push_back(data[i] < 0xF0 ? static_cast<wchar_t>(data[i]) : static_cast<wchar_t>(0xFF10 + (data[i] & 0xF)));

  if (const auto t = ParseLocalTimeText(text)) {
    const std::wstring formatted = FormatCalendar(*t);
    const auto again = ParseLocalTimeText(formatted);
    if (!again || !Same(*again, *t)) abort();
    if (text.find(L'T') == std::wstring::npos && formatted != text) abort();
    if (!Same(FileTimeUnitsToCalendar(CalendarToFileTimeUnits(*t)), *t)) abort();
  }
  if (const auto a = ParseTimeArgument(text)) {
    if (!a->isLocalText) {
      const auto back = ParseTimeArgument(std::to_wstring(a->fileTime));
      if (!back || back->isLocalText || back->fileTime != a->fileTime) abort();
    } else if (!ParseLocalTimeText(text)) {
      abort();
    }
  }
  if (size >= 8) {
    uint64_t units = 0;
    memcpy(&units, data, 8);
    static const uint64_t beyond = UnitsBeyondTheText();
    units %= beyond;
    const CalendarTime c = FileTimeUnitsToCalendar(units);
    if (CalendarToFileTimeUnits(c) != units - units % 10000000ull) abort();
    const auto parsed = ParseLocalTimeText(FormatCalendar(c));
    if (!parsed || !Same(*parsed, c)) abort();
  }
  return 0;
}
