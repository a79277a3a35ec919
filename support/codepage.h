// Conversions between UTF-16 and the calling thread's ANSI code page (CP_THREAD_ACP).
#pragma once

#include <stdexcept>
#include <string>

// Raised when the system refuses a conversion.
class CodePageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Characters the code page cannot represent become its default character.
std::string ToThreadAnsi(const std::wstring& text);
std::wstring FromThreadAnsi(const std::string& bytes);
