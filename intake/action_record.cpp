#include "intake/action_record.h"

size_t BoundedTextLength(const uint16_t* span, size_t capacity) noexcept {
  size_t n = 0;
  while (n < capacity && span[n] != 0) ++n;
  return n;
}

std::wstring ReadBoundedText(const uint16_t* span, size_t capacity) {
  const size_t n = BoundedTextLength(span, capacity);
  std::wstring text;
  text.reserve(n);
  // Unit by unit: the record is UTF-16 whatever width wchar_t has where this is built.
  for (size_t i = 0; i < n; ++i) text.push_back(static_cast<wchar_t>(span[i]));
  return text;
}

vex::SharedText ReadBoundedSharedText(const uint16_t* span, size_t capacity) {
  // Where wchar_t is UTF-16 (the module's own build) the span is the text as it stands.
  if constexpr (sizeof(wchar_t) == sizeof(uint16_t))
    return vex::SharedText(reinterpret_cast<const wchar_t*>(span), BoundedTextLength(span, capacity));
  else
    return vex::SharedText(ReadBoundedText(span, capacity));
}
