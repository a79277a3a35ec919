// procenv's JSON answers: one compact document per answer, one per line for the streams
// (tree, watch). Texts are JSON strings of the full UTF-16 text; keys and times use the
// module's forms where the module's own document has them (ProcessUid as a signed decimal
// string, ParentProcessId -1 for an unknown parent).
#pragma once

#include <stdint.h>

#include <string>

namespace procenv {

// A JSON string literal, quotes included. Quote, backslash and control characters are
// escaped; a lone surrogate is written as \uXXXX so the text stays valid.
std::wstring JsonString(const std::wstring& text);

// The module's forms of its numbers.
std::wstring JsonKey(uint64_t uid);          // "ProcessUid": signed decimal, as a string
std::wstring JsonProcessId(uint32_t pid);    // signed 32-bit number: 0xFFFFFFFF is -1

// Members in the order they are added.
class JsonObject {
 public:
  JsonObject& Raw(const wchar_t* key, const std::wstring& json);
  JsonObject& String(const wchar_t* key, const std::wstring& text) { return Raw(key, JsonString(text)); }
  JsonObject& Number(const wchar_t* key, uint64_t value) { return Raw(key, std::to_wstring(value)); }
  JsonObject& Bool(const wchar_t* key, bool value) { return Raw(key, value ? L"true" : L"false"); }
  JsonObject& Null(const wchar_t* key) { return Raw(key, L"null"); }
  std::wstring Text() const { return L"{" + body_ + L"}"; }

 private:
  std::wstring body_;
};

// "[a,b]" from documents already rendered.
template <typename Container>
std::wstring JsonArray(const Container& items) {
  std::wstring out = L"[";
  for (const auto& item : items) {
    if (out.size() > 1) out += L',';
    out += item;
  }
  return out + L"]";
}

}  // namespace procenv
