// Our calendar arithmetic against the system's.
#include <gtest/gtest.h>
#include <windows.h>

#include "procenv/time_arg.h"

using namespace procenv;

namespace {

// The system's own calendar arithmetic is the oracle for ours.
TEST(ProcenvTimes, CalendarArithmeticAgreesWithTheSystem) {
  const CalendarTime dates[] = {
      {1601, 1, 1, 0, 0, 0},    {1700, 3, 1, 12, 0, 0},   {1900, 2, 28, 23, 59, 59}, {1970, 1, 1, 0, 0, 0},
      {2000, 2, 29, 6, 30, 15}, {2024, 3, 5, 7, 8, 9},    {2024, 12, 31, 23, 59, 59}, {2038, 1, 19, 3, 14, 8},
      {2100, 3, 1, 0, 0, 1},    {9999, 12, 31, 23, 59, 59},
  };
  for (const auto& d : dates) {
    SCOPED_TRACE(testing::Message() << d.year << "-" << d.month << "-" << d.day << " " << d.hour << ":" << d.minute
                                    << ":" << d.second);
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(d.year);
    st.wMonth = static_cast<WORD>(d.month);
    st.wDay = static_cast<WORD>(d.day);
    st.wHour = static_cast<WORD>(d.hour);
    st.wMinute = static_cast<WORD>(d.minute);
    st.wSecond = static_cast<WORD>(d.second);
    FILETIME ft{};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    const uint64_t expected = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    EXPECT_EQ(CalendarToFileTimeUnits(d), expected);
    // Back again, and anything below a second is dropped.
    CalendarTime back = FileTimeUnitsToCalendar(expected + 9999999);
    EXPECT_EQ(FormatCalendar(back), FormatCalendar(d));
  }
}

}  // namespace
