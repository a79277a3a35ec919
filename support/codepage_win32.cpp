#include <windows.h>

#include <climits>

#include "support/codepage.h"

namespace {

// Into `out`, resized to what was written; 0 with the system's error when it fails. One call
// where four bytes a character are enough, as in every code page but those of escape
// sequences; for those the bytes are counted first.
int WideToThreadAnsi(const wchar_t* text, int units, DWORD flags, std::string& out) {
  int bytes = 0;
  if (static_cast<size_t>(units) <= static_cast<size_t>(INT_MAX) / 4) {
    out.resize(static_cast<size_t>(units) * 4);
    bytes = ::WideCharToMultiByte(CP_THREAD_ACP, flags, text, units, &out[0], static_cast<int>(out.size()), nullptr,
                                  nullptr);
  } else {
    ::SetLastError(ERROR_INSUFFICIENT_BUFFER);
  }
  if (bytes <= 0 && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    bytes = ::WideCharToMultiByte(CP_THREAD_ACP, flags, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return 0;
    out.resize(static_cast<size_t>(bytes));
    bytes = ::WideCharToMultiByte(CP_THREAD_ACP, flags, text, units, &out[0], bytes, nullptr, nullptr);
  }
  if (bytes <= 0) return 0;
  out.resize(static_cast<size_t>(bytes));
  return bytes;
}

}  // namespace

void ToThreadAnsiInto(const wchar_t* text, size_t units, std::string& out) {
  out.clear();
  if (units == 0) return;
  if (units > static_cast<size_t>(INT_MAX)) throw CodePageError("text too long");
  const int n = static_cast<int>(units);
  if (WideToThreadAnsi(text, n, WC_NO_BEST_FIT_CHARS, out) > 0) return;
  // A UTF-8 thread code page takes no flags, and it has every character anyway.
  if (::GetLastError() == ERROR_INVALID_FLAGS && WideToThreadAnsi(text, n, 0, out) > 0) return;
  out.clear();
  throw CodePageError("WideCharToMultiByte failed");
}

size_t FromThreadAnsiInto(const char* bytes, size_t count, wchar_t* out, size_t capacity) {
  if (count == 0) return 0;
  if (count > static_cast<size_t>(INT_MAX) || capacity > static_cast<size_t>(INT_MAX))
    throw CodePageError("text too long");
  const int n = static_cast<int>(count);
  int units = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, n, out, out ? static_cast<int>(capacity) : 0);
  // Too small a buffer: the count tells the caller how much it needs.
  if (units <= 0 && out && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER)
    units = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, n, nullptr, 0);
  if (units <= 0) throw CodePageError("MultiByteToWideChar failed");
  return static_cast<size_t>(units);
}

std::string ToThreadAnsi(const std::wstring& text) {
  std::string out;
  ToThreadAnsiInto(text.data(), text.size(), out);
  return out;
}

std::wstring FromThreadAnsi(const std::string& bytes) {
  const size_t units = FromThreadAnsiInto(bytes.data(), bytes.size(), nullptr, 0);
  std::wstring out(units, L'\0');
  if (units) FromThreadAnsiInto(bytes.data(), bytes.size(), &out[0], units);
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
