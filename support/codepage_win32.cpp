#include <windows.h>

#include <climits>

#include "support/codepage.h"

namespace {

std::string WideToThreadAnsi(const std::wstring& text, DWORD flags) {
  const int units = static_cast<int>(text.size());
  int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, flags, text.data(), units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  bytes = ::WideCharToMultiByte(CP_THREAD_ACP, flags, text.data(), units, &out[0], bytes, nullptr, nullptr);
  if (bytes <= 0) return std::string();
  out.resize(static_cast<size_t>(bytes));
  return out;
}

}  // namespace

std::string ToThreadAnsi(const std::wstring& text) {
  if (text.empty()) return std::string();
  if (text.size() > static_cast<size_t>(INT_MAX)) throw CodePageError("text too long");
  std::string out = WideToThreadAnsi(text, WC_NO_BEST_FIT_CHARS);
  // A UTF-8 thread code page takes no flags, and it has every character anyway.
  if (out.empty() && ::GetLastError() == ERROR_INVALID_FLAGS) out = WideToThreadAnsi(text, 0);
  if (out.empty()) throw CodePageError("WideCharToMultiByte failed");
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

std::string ToThreadAnsiPath(const std::wstring& path) { return ToThreadAnsi(path); }

std::bitset<256> ThreadAnsiLeadBytes() {
  std::bitset<256> lead;
  CPINFO info = {};
  if (!::GetCPInfo(CP_THREAD_ACP, &info) || info.MaxCharSize < 2) return lead;
  for (int i = 0; i + 1 < MAX_LEADBYTES && info.LeadByte[i] != 0; i += 2) {
    for (unsigned b = info.LeadByte[i]; b <= info.LeadByte[i + 1] && b < 256; ++b) lead.set(b);
  }
  return lead;
}
