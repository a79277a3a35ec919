// The version of an image, read from its version resource (VS_VERSIONINFO).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>

namespace procenv {

struct FileVersion {
  uint16_t major = 0, minor = 0, patch = 0, build = 0;
};

// The fixed file version of a VS_VERSIONINFO block; nothing when the block is not one.
std::optional<FileVersion> ParseVersionResource(const uint8_t* data, size_t size);

// "1.2.3", or "1.2.3.4" when the fourth part is set.
std::wstring VersionText(const FileVersion& v);

}  // namespace procenv
