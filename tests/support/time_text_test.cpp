#include "support/time_text.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

#include "common/platform.h"

namespace {

// The zone is the machine's. The wall-clock table needs Central European time (one hour ahead
// of UTC in winter, two in summer) and skips elsewhere; the build's Wine runs of this program
// set TZ=Europe/Berlin (this folder's CMakeLists.txt). The other cases hold in any zone.
constexpr uint64_t kTicksPerMinute = 600000000ull;

uint64_t Utc(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  FILETIME ft{};
  EXPECT_TRUE(::SystemTimeToFileTime(&st, &ft));
  return (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}

// The offset from UTC in effect right now, in minutes (local = UTC + offset).
long OffsetNowMinutes() {
  TIME_ZONE_INFORMATION tzi{};
  DWORD which = ::GetTimeZoneInformation(&tzi);
  long bias = tzi.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? tzi.DaylightBias : tzi.StandardBias);
  return -bias;
}

bool DaylightSavingNow() {
  TIME_ZONE_INFORMATION tzi{};
  return ::GetTimeZoneInformation(&tzi) == TIME_ZONE_ID_DAYLIGHT;
}

bool CentralEuropeanZone() {
  TIME_ZONE_INFORMATION tzi{};
  ::GetTimeZoneInformation(&tzi);
  return tzi.Bias == -60 && tzi.DaylightBias == -60 && tzi.DaylightDate.wMonth != 0;
}

std::string ZoneText() {
  TIME_ZONE_INFORMATION tzi{};
  ::GetTimeZoneInformation(&tzi);
  return "bias " + std::to_string(tzi.Bias) + " min, daylight bias " + std::to_string(tzi.DaylightBias) + " min";
}

TEST(TimeText, FormatsLocalWallClockTimeWithTheOffsetInEffectNow) {
  if (!CentralEuropeanZone())
    GTEST_SKIP() << "the table is for Central European time; this zone has " << ZoneText();
  const bool summerNow = DaylightSavingNow();
  struct Case {
    const char* name;
    uint64_t utc;
    const wchar_t* winterNow;  // expected while standard time is in effect
    const wchar_t* summerNow;  // expected while daylight saving time is in effect
  };
  const Case cases[] = {
      {"zero padding", Utc(2024, 3, 5, 6, 8, 9), L"2024-03-05 07:08:09", L"2024-03-05 08:08:09"},
      // A summer date takes today's offset, not the one it had.
      {"summer date", Utc(2024, 7, 1, 12, 0, 0), L"2024-07-01 13:00:00", L"2024-07-01 14:00:00"},
      // A winter date read during summer time comes out an hour later than its clock showed.
      {"winter date", Utc(2024, 1, 15, 10, 30, 0), L"2024-01-15 11:30:00", L"2024-01-15 12:30:00"},
      {"crosses midnight", Utc(1999, 12, 31, 23, 30, 0), L"2000-01-01 00:30:00", L"2000-01-01 01:30:00"},
      {"four-digit year", Utc(1601, 1, 1, 0, 0, 0), L"1601-01-01 01:00:00", L"1601-01-01 02:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZuFileTimeToText(c.utc), summerNow ? c.summerNow : c.winterNow);
  }
}

TEST(TimeText, LastTickOfADayIsNotRoundedUp) {
  // Local 2024-03-05 23:59:59.9999999, whatever today's offset is.
  const uint64_t localMidnight = Utc(2024, 3, 6, 0, 0, 0);
  const uint64_t utcOfLocalMidnight =
      localMidnight - static_cast<uint64_t>(OffsetNowMinutes()) * kTicksPerMinute;
  EXPECT_EQ(ZuFileTimeToText(utcOfLocalMidnight - 1), L"2024-03-05 23:59:59");
  EXPECT_EQ(ZuFileTimeToText(utcOfLocalMidnight), L"2024-03-06 00:00:00");
}

// Values that cannot be shown give the empty text in every zone: one the system cannot split
// (west of UTC the local shift would bring it back into range), one whose year takes five
// digits, and one before 1601 in local time.
TEST(TimeText, ValueThatCannotBeShownGivesTheEmptyTextInEveryZone) {
  SCOPED_TRACE(ZoneText());
  const int64_t offset = static_cast<int64_t>(OffsetNowMinutes()) * static_cast<int64_t>(kTicksPerMinute);
  // The last second of year 9999 in local time, and the first of year 10000.
  const uint64_t lastOfYear9999 = Utc(9999, 12, 31, 23, 59, 59) - offset;
  const uint64_t firstOfYear10000 = lastOfYear9999 + 10000000ull;
  struct Case {
    const char* name;
    uint64_t utc;
    const wchar_t* text;
  };
  const Case cases[] = {
      {"the first value the system cannot split", 0x8000000000000000ull, L""},
      {"all bits set", 0xFFFFFFFFFFFFFFFFull, L""},
      {"the last value the system can split (year 30828)", 0x7FFFFFFFFFFFFFFFull, L""},
      {"the first second of local year 10000", firstOfYear10000, L""},
      {"the last second of local year 9999", lastOfYear9999, L"9999-12-31 23:59:59"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ZuFileTimeToText(c.utc), c.text);
  }
  // Midnight of 1601-01-01 UTC: before the calendar's start in local time west of UTC, else the
  // offset's own hour and minute of that day.
  wchar_t first[32] = L"";
  if (offset >= 0) std::swprintf(first, 32, L"1601-01-01 %02ld:%02ld:00", OffsetNowMinutes() / 60, OffsetNowMinutes() % 60);
  EXPECT_EQ(ZuFileTimeToText(0), first);
}

TEST(TimeText, LocalTimeTextIsTheClockNow) {
  SYSTEMTIME before{}, after{};
  ::GetLocalTime(&before);
  const std::wstring text = ZuGetLocalTimeText();
  ::GetLocalTime(&after);
  ASSERT_EQ(text.size(), 19u) << std::string(text.begin(), text.end());
  int y, mo, d, h, mi, s;
  ASSERT_EQ(std::swscanf(text.c_str(), L"%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s), 6);
  auto seconds = [](const SYSTEMTIME& t) { return t.wHour * 3600 + t.wMinute * 60 + t.wSecond; };
  const int got = h * 3600 + mi * 60 + s;
  // Allow for the text being taken across a second (or a midnight) boundary.
  EXPECT_TRUE(got == seconds(before) || got == seconds(after)) << std::string(text.begin(), text.end());
  EXPECT_TRUE(y == before.wYear || y == after.wYear);
}

}  // namespace
