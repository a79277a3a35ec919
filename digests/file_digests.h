// The digests of an image file as the process records carry them: the MD5 of the file and the
// import hash of the image, each asked of the sibling digest service first.
#pragma once

#include <string>

#include "siblings/interface_loader.h"

// True when a non-empty digest text was stored in out.
bool GetFileMd5(const std::wstring& path, std::wstring& out);
std::wstring ComputeFileMd5(const std::wstring& path);
bool GetImportHash(const std::wstring& path, std::wstring& out);

// For tests: hook runs before every read of the in-process import hash (null: none).
using ImportScanReadHook = void (*)();
ImportScanReadHook ZuSetImportScanReadHook(ImportScanReadHook hook);

// Digestor.dll, loaded on first need and kept for the life of the process.
extern ServiceSlot DigestServiceSlot;
