// Strings of the JSON documents handed to the host, escaped byte by byte: the text is in the
// caller's ANSI code page, not UTF-8, so bytes from 0x80 up are copied unchanged and the other
// control bytes become \u00XX with upper-case digits.
#pragma once

#include <bitset>
#include <string>

namespace vex {

// Lead bytes of a double-byte code page. A lead byte and its trail byte are one character and
// are copied together, so a trail byte that happens to be 0x5C is not doubled.
using LeadByteSet = std::bitset<256>;

// One string in quotes, escaped as above.
std::string QuoteJsonString(const std::string& bytes, const LeadByteSet* leadBytes = nullptr);
// The same, appended to `out`.
void AppendJsonString(std::string& out, const char* bytes, size_t count, const LeadByteSet* leadBytes = nullptr);
// The same for a UTF-16 text whose units are all below 0x80: those are the same bytes in
// every ANSI code page, so no conversion is needed. False, with `out` as it was, for a text
// with any other unit.
bool AppendJsonAscii(std::string& out, const wchar_t* text, size_t count);

}  // namespace vex
