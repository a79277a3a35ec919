// Attributes of a running process: its image path and its creation time as text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

bool ZuGetProcessImagePath(uint32_t processId, std::wstring& text);
bool ZuDevicePathToDosPath(const wchar_t* path, size_t pathCapacity, wchar_t* out, size_t outCapacity);
std::wstring ZuGetProcessCreationTimeText(uint32_t processId);
