// Reading the module's JSON text the way a host would: UTF-16 to UTF-8, then a JSON parser.
#pragma once

#include <stdint.h>

#include <json/json.h>

#include <string>

// UTF-8 of a wide text: UTF-16 where wchar_t has 16 bits (a lone surrogate becomes U+FFFD),
// UTF-32 elsewhere.
inline std::string Utf8(const std::wstring& w) {
  std::string out;
  for (size_t i = 0; i < w.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(w[i]);
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDFFF) {
      const uint32_t next = i + 1 < w.size() ? static_cast<uint32_t>(w[i + 1]) : 0;
      if (c <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      } else {
        c = 0xFFFD;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// True when the text parses as JSON; the reader's errors go to *errors when asked for.
inline bool ParseJsonText(const std::wstring& text, Json::Value& out, std::string* errors = nullptr) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::Reader reader;
  const bool ok = reader.parse(Utf8(text), out, false);
  if (errors) *errors = reader.getFormattedErrorMessages();
#pragma GCC diagnostic pop
  return ok;
}
