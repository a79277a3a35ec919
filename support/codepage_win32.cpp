#include <windows.h>

#include <climits>

#include "support/codepage.h"

std::string ToThreadAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<size_t>(INT_MAX)) throw CodePageError("text too long");
  const int units = static_cast<int>(text.size());
  int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) throw CodePageError("WideCharToMultiByte failed");
  std::string out(static_cast<size_t>(bytes), '\0');
  bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.data(), units, &out[0], bytes, nullptr, nullptr);
  if (bytes <= 0) throw CodePageError("WideCharToMultiByte failed");
  out.resize(static_cast<size_t>(bytes));
  return out;
}

std::wstring FromThreadAnsi(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  if (bytes.size() > static_cast<size_t>(INT_MAX)) throw CodePageError("text too long");
  const int count = static_cast<int>(bytes.size());
  int units = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), count, nullptr, 0);
  if (units <= 0) throw CodePageError("MultiByteToWideChar failed");
  std::wstring out(static_cast<size_t>(units), L'\0');
  units = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), count, &out[0], units);
  if (units <= 0) throw CodePageError("MultiByteToWideChar failed");
  out.resize(static_cast<size_t>(units));
  return out;
}

std::string ToThreadAnsiPath(const std::wstring& path) {
  if (path.empty()) return std::string();
  if (path.size() > static_cast<size_t>(INT_MAX)) throw CodePageError("text too long");
  const int units = static_cast<int>(path.size());
  int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, path.data(), units, nullptr, 0, nullptr, nullptr);
  // A UTF-8 thread code page takes no flags, and it has every character anyway.
  if (bytes <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS) return ToThreadAnsi(path);
  if (bytes <= 0) throw CodePageError("WideCharToMultiByte failed");
  std::string out(static_cast<size_t>(bytes), '\0');
  bytes = ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, path.data(), units, &out[0], bytes, nullptr, nullptr);
  if (bytes <= 0) throw CodePageError("WideCharToMultiByte failed");
  out.resize(static_cast<size_t>(bytes));
  return out;
}

std::bitset<256> ThreadAnsiLeadBytes() {
  std::bitset<256> lead;
  CPINFO info = {};
  if (!::GetCPInfo(CP_THREAD_ACP, &info) || info.MaxCharSize < 2) return lead;
  for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
    for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1] && b < 256; ++b) lead.set(b);
  }
  return lead;
}
