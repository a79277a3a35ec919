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
  FILETIME local{};
  // Uses the bias in effect now, daylight saving included, not the one of the date itself.
  ::FileTimeToLocalFileTime(&utc, &local);
  SYSTEMTIME st{};
  if (!::FileTimeToSystemTime(&local, &st)) return std::wstring();
  return Format(st);
}

std::wstring ZuGetLocalTimeText() {
  SYSTEMTIME st{};
  ::GetLocalTime(&st);
  return Format(st);
}
