// The sibling digest service as both digests ask it: loaded into DigestServiceSlot on first
// need, and called so that nothing raised inside it comes back.
#pragma once

#include <stdint.h>

#include <string>

#include "siblings/sibling_interfaces.h"

enum class DigestKind { FileMd5, ImportHash };

// How long a failed load of the service stands before a call tries again (FILETIME units).
inline constexpr uint64_t kDigestServiceRetryAfter = 30 * 10000000ull;

// The service once loaded, or null when it cannot be loaded now. A failed load is remembered:
// calls within kDigestServiceRetryAfter of it (by the system seam's clock) do not try again.
IDigestService* DigestService();

// The service's answer for path: true with its text on a non-zero result; false on a result of
// 0 or a fault inside the call. The text is taken as written, at most 32 characters long.
bool AskDigestService(IDigestService& service, DigestKind kind, const std::wstring& path, std::wstring& text);
