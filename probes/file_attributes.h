// Attributes of an image file: signer name, size, creation and change times.
#pragma once

#include <stdint.h>

#include <string>

std::wstring ZuGetFileSignName(const std::wstring& path);
bool ZuGetFileSize(const std::wstring& path, uint64_t& size);
bool ZuGetFileTimes(const std::wstring& path, std::wstring& creationTime, std::wstring& changeTime);
