#include "procenv/time_arg.h"

#include <cstdio>

#include "procenv/numbers.h"

namespace procenv {

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000;
constexpr uint64_t kSecondsPerDay = 86400;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && IsLeap(y)) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

const int64_t kEpoch1601 = DaysFromCivil(1601, 1, 1);

bool ReadField(const std::wstring& text, size_t at, size_t width, int& out) {
  int v = 0;
  for (size_t i = at; i < at + width; ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    v = v * 10 + (text[i] - L'0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<CalendarTime> ParseLocalTimeText(const std::wstring& text) {
  // 0123456789012345678
  // YYYY-MM-DD HH:MM:SS
  if (text.size() != 19 || text[4] != L'-' || text[7] != L'-' || (text[10] != L' ' && text[10] != L'T') ||
      text[13] != L':' || text[16] != L':')
    return std::nullopt;
  CalendarTime t;
  if (!ReadField(text, 0, 4, t.year) || !ReadField(text, 5, 2, t.month) || !ReadField(text, 8, 2, t.day) ||
      !ReadField(text, 11, 2, t.hour) || !ReadField(text, 14, 2, t.minute) || !ReadField(text, 17, 2, t.second))
    return std::nullopt;
  if (t.year < 1601 || t.year > 30827 || t.month < 1 || t.month > 12 || t.day < 1 ||
      t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59)
    return std::nullopt;
  return t;
}

uint64_t CalendarToFileTimeUnits(const CalendarTime& t) {
  const uint64_t days = static_cast<uint64_t>(DaysFromCivil(t.year, t.month, t.day) - kEpoch1601);
  const uint64_t seconds = days * kSecondsPerDay + static_cast<uint64_t>(t.hour) * 3600 +
                           static_cast<uint64_t>(t.minute) * 60 + static_cast<uint64_t>(t.second);
  return seconds * kUnitsPerSecond;
}

CalendarTime FileTimeUnitsToCalendar(uint64_t units) {
  const uint64_t seconds = units / kUnitsPerSecond;
  const uint64_t days = seconds / kSecondsPerDay;
  const uint64_t rest = seconds % kSecondsPerDay;
  CalendarTime t;
  CivilFromDays(static_cast<int64_t>(days) + kEpoch1601, t.year, t.month, t.day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest % 3600 / 60);
  t.second = static_cast<int>(rest % 60);
  return t;
}

std::wstring FormatCalendar(const CalendarTime& t) {
  wchar_t buf[40];
  std::swprintf(buf, sizeof buf / sizeof buf[0], L"%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::optional<TimeArgument> ParseTimeArgument(const std::wstring& text) {
  TimeArgument arg;
  if (auto local = ParseLocalTimeText(text)) {
    arg.isLocalText = true;
    arg.local = *local;
    return arg;
  }
  if (auto number = ParseUnsigned64(text)) {
    arg.fileTime = *number;
    return arg;
  }
  return std::nullopt;
}

}  // namespace procenv
