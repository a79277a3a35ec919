// Attributes of an image file: signer name, size, creation and change times.
#pragma once

#include <stdint.h>

#include <string>

std::wstring ZuGetFileSignName(const std::wstring& path);
bool ZuGetFileSize(const std::wstring& path, uint64_t& size);
bool ZuGetFileTimes(const std::wstring& path, std::wstring& creationTime, std::wstring& changeTime);
// ZuGetFileTimes, also handing back the two times as values.
bool ZuGetFileTimesWithValues(const std::wstring& path, std::wstring& creationTime, std::wstring& changeTime,
                              uint64_t& creation, uint64_t& lastWrite);
// Both from one look at the directory entry, for when nothing happens between the two: the
// size (0 without an entry) and the times (left as they were without one).
void ZuGetFileSizeAndTimes(const std::wstring& path, uint64_t& size, std::wstring& creationTime, std::wstring& changeTime);

// True for a path that names one file by itself: fully qualified (a drive and a separator, or
// a share) and free of wildcards. Any other path is never looked up or opened: a wildcard
// would find some other file, and a relative path one in the host's working folder.
bool ZuIsPlainFullPath(const std::wstring& path);
