#include <windows.h>
#include <winternl.h>

#include <map>
#include <string>

#include "probes/image_digest_cache.h"
#include "support/critical_section.h"
#include "support/handles.h"
#include "support/system_seam.h"

namespace {

using NtQueryInformationFileFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, FILE_INFORMATION_CLASS);

NtQueryInformationFileFn QueryFile() {
  static const NtQueryInformationFileFn query = reinterpret_cast<NtQueryInformationFileFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationFile")));
  return query;
}

// "X:\" or "\\server\share\": the volume a path is on, where the path says so plainly.
std::wstring VolumeRoot(const std::wstring& path) {
  if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') return path.substr(0, 3);
  if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\' && path[2] != L'?' && path[2] != L'.') {
    const size_t server = path.find(L'\\', 2);
    const size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
    if (share != std::wstring::npos) return path.substr(0, share + 1);
  }
  return std::wstring();
}

// Asking a volume for its serial number costs far more than the rest of the identity (the
// system asks the volume's mount), so each plainly named volume is asked once and its serial
// kept; any other path asks through its handle every time.
bool VolumeSerial(const std::wstring& path, HANDLE file, uint32_t& serial) {
  static CriticalSection m;
  static std::map<std::wstring, uint32_t>* known = new std::map<std::wstring, uint32_t>;  // lives with the process
  const std::wstring root = VolumeRoot(path);
  if (!root.empty()) {
    CriticalSectionGuard g(m);
    const auto found = known->find(root);
    if (found != known->end()) {
      serial = found->second;
      return true;
    }
  }
  DWORD value = 0;
  if (!::GetVolumeInformationByHandleW(file, nullptr, 0, &value, nullptr, nullptr, nullptr, 0)) return false;
  serial = value;
  if (!root.empty()) {
    CriticalSectionGuard g(m);
    known->emplace(root, value);
  }
  return true;
}

}  // namespace

bool ZuReadFileIdentity(const std::wstring& path, FileIdentity& out) {
  try {
    NtQueryInformationFileFn query = QueryFile();
    if (!query || !vex::ImageCallAllowed(vex::ImageCall::OpenFile)) return false;
    // Attributes only: no read access, and no sharing conflict with a writer or a rename.
    FileHandle file(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!file) return false;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    LARGE_INTEGER id{};  // FILE_INTERNAL_INFORMATION
    IO_STATUS_BLOCK io{};
    if (!vex::ImageCallAllowed(vex::ImageCall::FileInformation) ||
        !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof(basic)) ||
        !::GetFileInformationByHandleEx(file.get(), FileStandardInfo, &standard, sizeof(standard)) ||
        query(file.get(), &io, &id, sizeof(id), static_cast<FILE_INFORMATION_CLASS>(6)) < 0 ||
        !VolumeSerial(path, file.get(), out.VolumeSerial))
      return false;
    out.FileId = static_cast<uint64_t>(id.QuadPart);
    out.Size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
    out.CreationTime = static_cast<uint64_t>(basic.CreationTime.QuadPart);
    out.LastWriteTime = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
    out.ChangeTime = static_cast<uint64_t>(basic.ChangeTime.QuadPart);
    return true;
  } catch (...) {
    return false;
  }
}
