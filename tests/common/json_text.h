// Reading the module's JSON text the way a host would: UTF-16 to UTF-8, then a JSON parser.
#pragma once

#include <windows.h>

#include <json/json.h>

#include <string>

inline std::string Utf8(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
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
