#include "procenv/json_out.h"

#include <cstdio>

namespace procenv {

namespace {

std::wstring Escape4(unsigned v) {
  wchar_t buf[8];
  std::swprintf(buf, 8, L"\\u%04X", v);
  return buf;
}

}  // namespace

std::wstring JsonString(const std::wstring& text) {
  std::wstring out = L"\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    const uint32_t u = static_cast<uint32_t>(c);
    switch (c) {
      case L'"': out += L"\\\""; continue;
      case L'\\': out += L"\\\\"; continue;
      case L'\b': out += L"\\b"; continue;
      case L'\f': out += L"\\f"; continue;
      case L'\n': out += L"\\n"; continue;
      case L'\r': out += L"\\r"; continue;
      case L'\t': out += L"\\t"; continue;
      default: break;
    }
    if (u < 0x20) {
      out += Escape4(u);
    } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() &&
               static_cast<uint32_t>(text[i + 1]) >= 0xDC00 &&
               static_cast<uint32_t>(text[i + 1]) <= 0xDFFF) {
      out += c;
      out += text[++i];
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += Escape4(u);  // half a pair: no UTF-8 form exists
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

std::wstring JsonKey(uint64_t uid) { return JsonString(std::to_wstring(static_cast<int64_t>(uid))); }

std::wstring JsonProcessId(uint32_t pid) { return std::to_wstring(static_cast<int32_t>(pid)); }

JsonObject& JsonObject::Raw(const wchar_t* key, const std::wstring& json) {
  if (!body_.empty()) body_ += L',';
  body_ += JsonString(key);
  body_ += L':';
  body_ += json;
  return *this;
}

}  // namespace procenv
