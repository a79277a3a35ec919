// The native build's stand-in for the thread code page: ISO 8859-1, a single-byte code page
// in which every character beyond U+00FF becomes '?', as the system's default character does.
#include "support/codepage.h"

namespace {

std::string ToLatin1(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t c : text) out.push_back(static_cast<unsigned long>(c) <= 0xFF ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

std::string ToThreadAnsi(const std::wstring& text) { return ToLatin1(text); }

std::string ToThreadAnsiPath(const std::wstring& path) { return ToLatin1(path); }

std::wstring FromThreadAnsi(const std::string& bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char b : bytes) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(b)));
  return out;
}

std::bitset<256> ThreadAnsiLeadBytes() { return {}; }
