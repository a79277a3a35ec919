#include "procenv/version_info.h"

namespace procenv {

namespace {

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Dword(const uint8_t* p) { return Word(p) | (static_cast<uint32_t>(Word(p + 2)) << 16); }

}  // namespace

std::optional<FileVersion> ParseVersionResource(const uint8_t* data, size_t size) {
  // wLength, wValueLength, wType, then the key "VS_VERSION_INFO" in UTF-16 with its zero,
  // padding to 32 bits, then VS_FIXEDFILEINFO (52 bytes).
  static const char kKey[] = "VS_VERSION_INFO";
  const size_t keyBytes = (sizeof kKey) * 2;  // with the terminator
  const size_t fixedAt = (6 + keyBytes + 3) & ~size_t{3};
  if (!data || size < fixedAt + 52) return std::nullopt;
  const size_t length = Word(data);
  if (length < fixedAt + 52 || length > size || Word(data + 2) < 52) return std::nullopt;
  for (size_t i = 0; i < sizeof kKey; ++i)
    if (Word(data + 6 + 2 * i) != static_cast<uint8_t>(kKey[i])) return std::nullopt;
  const uint8_t* fixed = data + fixedAt;
  if (Dword(fixed) != 0xFEEF04BDu) return std::nullopt;
  const uint32_t ms = Dword(fixed + 8), ls = Dword(fixed + 12);
  FileVersion v;
  v.major = static_cast<uint16_t>(ms >> 16);
  v.minor = static_cast<uint16_t>(ms & 0xFFFF);
  v.patch = static_cast<uint16_t>(ls >> 16);
  v.build = static_cast<uint16_t>(ls & 0xFFFF);
  return v;
}

std::wstring VersionText(const FileVersion& v) {
  std::wstring out = std::to_wstring(v.major) + L"." + std::to_wstring(v.minor) + L"." + std::to_wstring(v.patch);
  if (v.build) out += L"." + std::to_wstring(v.build);
  return out;
}

}  // namespace procenv
