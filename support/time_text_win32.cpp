#include <windows.h>

#include <cwchar>

#include "support/time_text.h"

namespace {

std::wstring Format(const SYSTEMTIME& st) {
  wchar_t text[64];
  std::swprintf(text, 64, L"%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond);
  return text;
}

}  // namespace

std::wstring ZuFileTimeToText(uint64_t fileTime) {
  FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)};
  // A value the system cannot split is no time in any zone: west of UTC the shift alone would
  // bring it back into range.
  SYSTEMTIME st{};
  if (!::FileTimeToSystemTime(&utc, &st)) return std::wstring();
  FILETIME local{};
  // Uses the bias in effect now, daylight saving included, not the one of the date itself.
  if (!::FileTimeToLocalFileTime(&utc, &local)) return std::wstring();
  if (!::FileTimeToSystemTime(&local, &st)) return std::wstring();
  // The text has four digits of year.
  if (st.wYear > 9999) return std::wstring();
  return Format(st);
}

std::wstring ZuGetLocalTimeText() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return Format(st);
}
