// The native build's stand-in for the thread code page: ISO 8859-1, a single-byte code page
// in which every character beyond U+00FF becomes '?', as the system's default character does.
#include "support/codepage.h"

namespace {

std::string ToLatin1(const std::wstring& text) {
  std::string out;
  ToThreadAnsiInto(text.data(), text.size(), out);
  return out;
}

}  // namespace

std::string ToThreadAnsi(const std::wstring& text) { return ToLatin1(text); }

std::wstring FromThreadAnsi(const std::string& bytes) {
  std::wstring out(bytes.size(), L'\0');
  FromThreadAnsiInto(bytes.data(), bytes.size(), &out[0], out.size());
  return out;
}

void ToThreadAnsiInto(const wchar_t* text, size_t units, std::string& out) {
  out.clear();
  for (size_t i = 0; i < units; ++i)
    out.push_back(static_cast<unsigned long>(text[i]) <= 0xFF ? static_cast<char>(text[i]) : '?');
}

size_t FromThreadAnsiInto(const char* bytes, size_t count, wchar_t* out, size_t capacity) {
  if (out)
    for (size_t i = 0; i < count && i < capacity; ++i) out[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]));
  return count;
}

std::bitset<256> ThreadAnsiLeadBytes() { return {}; }
