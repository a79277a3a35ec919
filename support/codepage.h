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
// The same conversion, named for the file-path callers.
std::string ToThreadAnsiPath(const std::wstring& path);
// Lead bytes of the calling thread's ANSI code page; empty for a single-byte code page.
std::bitset<256> ThreadAnsiLeadBytes();
