/*
 * Reads an image's signer name from the signature service, and its size and times from its
 * directory entry. The size and time readers share FindEntry, which turns away paths that
 * ZuIsPlainFullPath rejects and reports a missing entry as false. Signer lookups depend on
 * g_spCertProbe, which ZuInitilaizeCommon loads.
 */
#include <windows.h>

#include <cwchar>

#include "probes/common_startup.h"
#include "probes/file_attributes.h"
#include "siblings/contained_call.h"
#include "siblings/sibling_interfaces.h"
#include "support/filetime.h"
#include "support/handles.h"
#include "support/system_seam.h"
#include "support/time_text.h"

namespace {


// The file's directory entry; the file itself is not opened.
bool FindEntry(const std::wstring& path, WIN32_FIND_DATAW& entry) {
  if (!ZuIsPlainFullPath(path) || !vex::ImageCallAllowed(vex::ImageCall::FindEntry)) return false;
  FindHandle find(::FindFirstFileW(path.c_str(), &entry));
  // The guard owns the search handle, while the entry is already copied into the caller's
  // structure and outlives it.
  return static_cast<bool>(find);
}

}  // namespace

std::wstring ZuGetFileSignName(const std::wstring& path) {
  static_assert(kSignNameAreaBytes % sizeof(wchar_t) == 0, "the area holds whole UTF-16 units");
  constexpr size_t kUnits = kSignNameAreaBytes / sizeof(wchar_t);  // 2312
  // Zeroed first, so an absent service, or one that writes nothing, gives an empty name.
  wchar_t area[kUnits] = {};
  if (ICertProbe* probe = g_spCertProbe.As<ICertProbe>()) {
    const wchar_t* file = path.c_str();
    // A fault in the service ends the call; the area is read as the service left it.
    vex::CallContained([probe, file, &area] { probe->GetSignName(file, area); });
  }
  // The length is bounded by the area, so a name filling all 2312 units without a terminator is
  // still read within it.
  return std::wstring(area, wcsnlen(area, kUnits));
}

bool ZuGetFileSize(const std::wstring& path, uint64_t& size) {
  WIN32_FIND_DATAW entry{};
  if (!FindEntry(path, entry)) return false;
  // The size arrives in two 32-bit halves: high 1 and low 5 give 4294967296 + 5 = 4294967301.
  size = (uint64_t{entry.nFileSizeHigh} << 32) + entry.nFileSizeLow;
  return true;
}

bool ZuGetFileTimes(const std::wstring& path, std::wstring& creationTime, std::wstring& changeTime) {
  uint64_t creation = 0, lastWrite = 0;
  return ZuGetFileTimesWithValues(path, creationTime, changeTime, creation, lastWrite);
}

bool ZuGetFileTimesWithValues(const std::wstring& path, std::wstring& creationTime, std::wstring& changeTime,
                              uint64_t& creation, uint64_t& lastWrite) {
  WIN32_FIND_DATAW entry{};
  // Without an entry all four outputs keep what the caller put in them.
  if (!FindEntry(path, entry)) return false;
  creation = vex::ToU64(entry.ftCreationTime);
  lastWrite = vex::ToU64(entry.ftLastWriteTime);
  creationTime = ZuFileTimeToText(creation);
  changeTime = ZuFileTimeToText(lastWrite);
  return true;
}

void ZuGetFileSizeAndTimes(const std::wstring& path, uint64_t& size, std::wstring& creationTime, std::wstring& changeTime) {
  WIN32_FIND_DATAW entry{};
  if (!FindEntry(path, entry)) {
    size = 0;
    return;
  }
  size = (uint64_t{entry.nFileSizeHigh} << 32) + entry.nFileSizeLow;
  creationTime = ZuFileTimeToText(vex::ToU64(entry.ftCreationTime));
  changeTime = ZuFileTimeToText(vex::ToU64(entry.ftLastWriteTime));
}
