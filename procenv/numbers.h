// Reading the numbers an analyst types: process ids, process keys and FILETIME values.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>

namespace procenv {

// A process id: decimal or 0x-prefixed hexadecimal, 0 to 4294967295.
std::optional<uint32_t> ParseProcessId(const std::wstring& text);

// A process key. Besides unsigned decimal and 0x hexadecimal, a negative decimal is taken as
// the signed form the chain JSON prints ("-1" is all ones).
std::optional<uint64_t> ParseProcessUid(const std::wstring& text);

// An unsigned 64-bit decimal or 0x hexadecimal number.
std::optional<uint64_t> ParseUnsigned64(const std::wstring& text);

}  // namespace procenv
