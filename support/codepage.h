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

// No conversion flags: a character the code page lacks becomes the system's best-fit
// look-alike where it has one, otherwise the code page's default character.
std::string ToThreadAnsi(const std::wstring& text);
std::wstring FromThreadAnsi(const std::string& bytes);
// For file paths: a character the code page lacks always becomes the default character, never
// a look-alike, which would name another file.
std::string ToThreadAnsiPath(const std::wstring& path);
// Lead bytes of the calling thread's ANSI code page; empty for a single-byte code page.
std::bitset<256> ThreadAnsiLeadBytes();
