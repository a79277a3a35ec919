// Conversions between UTF-16 and the calling thread's ANSI code page (CP_THREAD_ACP).
#pragma once

#include <bitset>
#include <stdexcept>
#include <string>

// Raised when the system refuses a conversion.
class CodePageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A character the code page lacks becomes the code page's default character, never a
// best-fit look-alike: a look-alike makes another, plausible text (in a path, another file).
std::string ToThreadAnsi(const std::wstring& text);
std::wstring FromThreadAnsi(const std::string& bytes);
// The same two into the caller's storage, which a caller that converts often reuses: `out`
// is replaced and keeps its capacity. FromThreadAnsiInto returns how many units the text
// takes and writes them only when they fit in `capacity` (a null `out` only counts).
void ToThreadAnsiInto(const wchar_t* text, size_t units, std::string& out);
size_t FromThreadAnsiInto(const char* bytes, size_t count, wchar_t* out, size_t capacity);
// Lead bytes of the calling thread's ANSI code page; empty for a single-byte code page.
std::bitset<256> ThreadAnsiLeadBytes();
