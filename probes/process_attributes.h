// Attributes of a running process: its image path and its creation time as text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

bool ZuGetProcessImagePath(uint32_t processId, std::wstring& text);
bool ZuDevicePathToDosPath(const wchar_t* path, size_t pathCapacity, wchar_t* out, size_t outCapacity);
std::wstring ZuGetProcessCreationTimeText(uint32_t processId);

// The route ZuGetProcessImagePath takes where QueryFullProcessImageNameW is missing: the
// device-form image name, converted to a drive-letter path.
bool ZuGetProcessImagePathFromDeviceName(uint32_t processId, std::wstring& text);

namespace vex {

// Where ZuDevicePathToDosPath learns the drives and their device names. Production asks the
// system; tests install a made-up set of volumes.
class VolumeNameSource {
 public:
  // As GetLogicalDriveStringsW: fills up to `chars` characters, returns the length or 0.
  virtual uint32_t LogicalDriveStrings(uint32_t chars, wchar_t* buffer) = 0;
  // As QueryDosDeviceW for a drive name such as L"C:": returns the characters stored or 0.
  virtual uint32_t DosDevice(const wchar_t* drive, wchar_t* buffer, uint32_t chars) = 0;

 protected:
  ~VolumeNameSource() = default;
};

// Installs a source (null restores the system's) and returns the one it replaces.
VolumeNameSource* SetVolumeNameSource(VolumeNameSource* source);

}  // namespace vex
