#include "procenv/numbers.h"

#include <limits>

namespace procenv {

namespace {

int DigitValue(wchar_t c, int base) {
  int v = -1;
  if (c >= L'0' && c <= L'9') v = c - L'0';
  else if (c >= L'a' && c <= L'f') v = c - L'a' + 10;
  else if (c >= L'A' && c <= L'F') v = c - L'A' + 10;
  return v < base ? v : -1;
}

// Digits only: no sign, no blanks, no empty text; overflow is refused, not wrapped.
std::optional<uint64_t> ParseDigits(const std::wstring& text, size_t from, int base) {
  if (from >= text.size()) return std::nullopt;
  uint64_t value = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (size_t i = from; i < text.size(); ++i) {
    int d = DigitValue(text[i], base);
    if (d < 0) return std::nullopt;
    if (value > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return value;
}

bool HasHexPrefix(const std::wstring& text) {
  return text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
}

}  // namespace

std::optional<uint64_t> ParseUnsigned64(const std::wstring& text) {
  if (HasHexPrefix(text)) return ParseDigits(text, 2, 16);
  return ParseDigits(text, 0, 10);
}

std::optional<uint32_t> ParseProcessId(const std::wstring& text) {
  auto v = ParseUnsigned64(text);
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint64_t> ParseProcessUid(const std::wstring& text) {
  if (!text.empty() && text[0] == L'-') {
    auto magnitude = ParseDigits(text, 1, 10);
    // -9223372036854775808 is the most negative signed 64-bit value.
    if (!magnitude || *magnitude == 0 || *magnitude > (uint64_t{1} << 63)) return std::nullopt;
    return ~*magnitude + 1;
  }
  return ParseUnsigned64(text);
}

}  // namespace procenv
