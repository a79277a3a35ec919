// The sibling digest service as both digests ask it: loaded into DigestServiceSlot on first
// need, and called so that nothing raised inside it comes back.
#pragma once

#include <string>

#include "siblings/sibling_interfaces.h"

enum class DigestKind { FileMd5, ImportHash };

// The service once loaded, or null when it cannot be loaded now (the next call tries again).
IDigestService* DigestService();

// The service's answer for path: true with its text on a non-zero result; false on a result of
// 0 or a fault inside the call. The text is taken as written, at most 32 characters long.
bool AskDigestService(IDigestService& service, DigestKind kind, const std::wstring& path, std::wstring& text);
