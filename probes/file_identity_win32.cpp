#include <windows.h>

#include "probes/image_digest_cache.h"
#include "support/handles.h"

namespace {
uint64_t ToU64(DWORD high, DWORD low) { return (uint64_t{high} << 32) | low; }
}  // namespace

bool ZuReadFileIdentity(const std::wstring& path, FileIdentity& out) {
  // Attributes only: no read access, and no sharing conflict with a writer or a rename.
  FileHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic)))
    return false;
  out.VolumeSerial = info.dwVolumeSerialNumber;
  out.FileId = ToU64(info.nFileIndexHigh, info.nFileIndexLow);
  out.Size = ToU64(info.nFileSizeHigh, info.nFileSizeLow);
  out.LastWriteTime = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
  out.ChangeTime = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
  return true;
}
