// Points in time as the analyst gives them: a FILETIME number, or local wall-clock text in the
// form the module itself writes ("YYYY-MM-DD HH:MM:SS").
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

namespace procenv {

struct CalendarTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Exactly "YYYY-MM-DD HH:MM:SS" (or with 'T' between date and time), a real calendar date
// between 1601 and 30827, hours 00-23, minutes and seconds 00-59.
std::optional<CalendarTime> ParseLocalTimeText(const std::wstring& text);

// 100-nanosecond units from 1601-01-01 00:00:00 to the given calendar time, with no zone:
// the caller decides whether the fields were local or UTC.
uint64_t CalendarToFileTimeUnits(const CalendarTime& t);
// The inverse, dropping anything below a second.
CalendarTime FileTimeUnitsToCalendar(uint64_t units);
// "YYYY-MM-DD HH:MM:SS".
std::wstring FormatCalendar(const CalendarTime& t);

struct TimeArgument {
  bool isLocalText = false;
  uint64_t fileTime = 0;  // when !isLocalText
  CalendarTime local;     // when isLocalText
};

// A FILETIME number (decimal or 0x hex) or local time text.
std::optional<TimeArgument> ParseTimeArgument(const std::wstring& text);

}  // namespace procenv
