/*
 * Finds a running process's image path and its creation time as text. The path comes from
 * QueryFullProcessImageNameW where that entry is available, and otherwise from the device-form
 * name, which ZuDevicePathToDosPath turns into a drive-letter path by trying each drive's device
 * name. Opens and name queries ask vex::ImageCallAllowed first, and a refusal becomes a failed
 * result. OsVistaOrLater must be set by the common start-up before the newer entry is looked up.
 */
#include <windows.h>
#include <psapi.h>

#include <atomic>
#include <cwchar>

#include "probes/common_startup.h"
#include "probes/process_attributes.h"
#include "support/handles.h"
#include "support/system_seam.h"
#include "support/time_text.h"

namespace {

// These sizes count characters, not bytes, as the calls that receive them expect.
constexpr DWORD kFullImageChars = 2048;
constexpr DWORD kDeviceImageChars = 520;
constexpr DWORD kDriveListChars = 260;
constexpr DWORD kDeviceNameChars = 260;
constexpr size_t kConvertedChars = 2048;

class SystemVolumeNames final : public vex::VolumeNameSource {
 public:
  uint32_t LogicalDriveStrings(uint32_t chars, wchar_t* buffer) override {
    return ::GetLogicalDriveStringsW(chars, buffer);
  }
  uint32_t DosDevice(const wchar_t* drive, wchar_t* buffer, uint32_t chars) override {
    return ::QueryDosDeviceW(drive, buffer, chars);
  }
};

SystemVolumeNames g_systemVolumeNames;
// Null stands for the system's own source, so nothing has to be installed before the first use.
std::atomic<vex::VolumeNameSource*> g_volumeNames{nullptr};

vex::VolumeNameSource& VolumeNames() {
  vex::VolumeNameSource* s = g_volumeNames.load(std::memory_order_acquire);
  return s ? *s : g_systemVolumeNames;
}

using QueryFullProcessImageNameFn = BOOL(WINAPI*)(HANDLE, DWORD, LPWSTR, PDWORD);

// Looked up on the first call while the system is new enough; concurrent first calls may both
// look it up and store the same value. Never reset.
std::atomic<QueryFullProcessImageNameFn> g_queryFullProcessImageName{nullptr};

QueryFullProcessImageNameFn QueryFullEntry() {
  QueryFullProcessImageNameFn fn = g_queryFullProcessImageName.load(std::memory_order_acquire);
  // Before start-up sets the flag this returns null and stores nothing, so the caller takes the
  // device-name route and a later call can still find the entry.
  if (!fn && OsVistaOrLater) {
    if (HMODULE kernel32 = ::GetModuleHandleA("Kernel32.dll")) {
      fn = reinterpret_cast<QueryFullProcessImageNameFn>(
          reinterpret_cast<void*>(::GetProcAddress(kernel32, "QueryFullProcessImageNameW")));
      if (fn) g_queryFullProcessImageName.store(fn, std::memory_order_release);
    }
  }
  return fn;
}

// The process opened to ask for its image name; a refused open fails as the system's own
// refusal does.
ProcessHandle OpenForImageName(uint32_t processId) {
  if (!vex::ImageCallAllowed(vex::ImageCall::OpenProcess)) {
    ::SetLastError(ERROR_ACCESS_DENIED);
    return ProcessHandle();
  }
  return OpenProcessForQuery(processId);
}

bool ImagePathFromDeviceName(HANDLE process, std::wstring& text) {
  wchar_t device[kDeviceImageChars] = {};
  if (!vex::ImageCallAllowed(vex::ImageCall::ProcessImageName)) return false;
  if (::GetProcessImageFileNameW(process, device, kDeviceImageChars) == 0) return false;
  wchar_t converted[kConvertedChars] = {};
  // The text is assigned only after a full conversion, so a failure leaves the caller's string
  // alone.
  if (!ZuDevicePathToDosPath(device, kDeviceImageChars, converted, kConvertedChars)) return false;
  text = converted;
  return true;
}

}  // namespace

namespace vex {

VolumeNameSource* SetVolumeNameSource(VolumeNameSource* source) {
  VolumeNameSource* old = g_volumeNames.exchange(source, std::memory_order_acq_rel);
  // The result is never null: when nothing was installed the system source is returned, and
  // passing it back in restores the same behaviour.
  return old ? old : &g_systemVolumeNames;
}

}  // namespace vex

// Replaces a matching device name with its drive. If C: maps to \Device\HarddiskVolume3 (23
// characters), the 29-character path \Device\HarddiskVolume3\a.exe leaves a rest of 6 and becomes
// C:\a.exe, which needs 2 + 6 + 1 = 9 characters of output.
bool ZuDevicePathToDosPath(const wchar_t* path, size_t pathCapacity, wchar_t* out, size_t outCapacity) {
  if (!path || !out || pathCapacity == 0 || outCapacity == 0) return false;
  const size_t pathLength = wcsnlen(path, pathCapacity);

  wchar_t drives[kDriveListChars] = {};
  if (VolumeNames().LogicalDriveStrings(kDriveListChars - 1, drives) == 0) return false;

  // The last character stays 0, so every string in the list ends inside the buffer.
  for (const wchar_t* entry = drives; entry < drives + kDriveListChars - 1 && *entry;
       entry += wcsnlen(entry, drives + kDriveListChars - entry) + 1) {
    const wchar_t drive[3] = {entry[0], L':', 0};
    wchar_t device[kDeviceNameChars] = {};
    // A drive that cannot be queried is passed over, so it does not stop the others from being
    // tried.
    if (VolumeNames().DosDevice(drive, device, kDeviceNameChars) == 0) continue;
    const size_t n = wcsnlen(device, kDeviceNameChars);
    // An empty name would match every path that starts with a backslash.
    if (n == 0 || n >= kDeviceNameChars) continue;
    // The separator check keeps \Device\HarddiskVolume1 from matching a path on
    // \Device\HarddiskVolume10. The length test comes first so that path[n] lies inside the path.
    if (pathLength <= n || path[n] != L'\\' || _wcsnicmp(path, device, n) != 0) continue;

    const size_t restLength = pathLength - n;
    // A path cut short would name another file: refuse rather than truncate.
    if (2 + restLength + 1 > outCapacity) return false;
    out[0] = drive[0];
    out[1] = L':';
    wmemcpy(out + 2, path + n, restLength);
    out[2 + restLength] = 0;
    return true;
  }
  // No drive letter maps to the path's device; the output buffer has not been written.
  return false;
}

bool ZuGetProcessImagePath(uint32_t processId, std::wstring& text) {
  if (processId == vex::kUnknownPid) return false;
  if (processId == 0) {
    text = L"System Idle Process";
    return true;
  }
  // These fixed names are returned before any open, so they do not depend on access to the
  // process.
  if (processId == 4 || processId == 8) {
    text = L"System";
    return true;
  }
  QueryFullProcessImageNameFn queryFull = QueryFullEntry();
  ProcessHandle process = OpenForImageName(processId);
  if (!process) return false;
  if (!queryFull) return ImagePathFromDeviceName(process.get(), text);
  if (!vex::ImageCallAllowed(vex::ImageCall::ProcessImageName)) return false;

  wchar_t buffer[kFullImageChars] = {};
  // In characters: the buffer's capacity going in. The text below is measured from the buffer
  // itself, not from the value handed back.
  DWORD size = kFullImageChars;
  if (!queryFull(process.get(), 0, buffer, &size)) return false;
  text.assign(buffer, wcsnlen(buffer, kFullImageChars));
  return true;
}

bool ZuGetProcessImagePathFromDeviceName(uint32_t processId, std::wstring& text) {
  ProcessHandle process = OpenForImageName(processId);
  return process && ImagePathFromDeviceName(process.get(), text);
}

std::wstring ZuGetProcessCreationTimeText(uint32_t processId) {
  // Ids below this limit get a fixed text and their times are not queried.
  if (processId < vex::kLastSystemPid) return L"0";
  vex::ProcessTimes times = vex::Seam().QueryProcessTimes(processId);
  if (times.opened && times.read) return ZuFileTimeToText(times.creation);
  // Reached when the process could not be opened or its times not read, so the text is then not
  // the process's own creation time.
  return ZuGetLocalTimeText();
}
