// The action monitor's event record: one per process start (40) or exit (41), 7820 bytes,
// little-endian. Only the fields below are read; the rest belongs to the monitor and is
// carried along in the copy untouched.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "support/shared_text.h"

inline constexpr uint32_t kActionProcessStart = 40;  // '('
inline constexpr uint32_t kActionProcessExit = 41;   // ')'
inline constexpr size_t kActionRecordSize = 7820;

inline constexpr size_t kActionImagePathUnits = 1300;
inline constexpr size_t kActionCommandLineUnits = 2064;
inline constexpr size_t kActionWorkDirectoryUnits = 528;

// ProcessUid sits at 7812, which is not 8-aligned: pack to 4 so the layout holds on every
// compiler the record is built with.
#pragma pack(push, 4)
struct ActionRecord {
  uint8_t MonitorHeader[4];
  uint32_t ActionCode;
  uint8_t MonitorReserved1[8];
  uint32_t ProcessId;
  uint32_t ParentProcessId;
  uint8_t MonitorReserved2[4];
  // UTF-16 texts, each zero-terminated inside its span, or filling it.
  uint16_t ImagePath[kActionImagePathUnits];
  uint16_t CommandLine[kActionCommandLineUnits];
  uint16_t WorkDirectory[kActionWorkDirectoryUnits];
  uint64_t ProcessUid;  // 0: the monitor supplied no key
};
#pragma pack(pop)

static_assert(offsetof(ActionRecord, ActionCode) == 4, "action code");
static_assert(offsetof(ActionRecord, ProcessId) == 16, "process id");
static_assert(offsetof(ActionRecord, ParentProcessId) == 20, "parent process id");
static_assert(offsetof(ActionRecord, ImagePath) == 28, "image path");
static_assert(offsetof(ActionRecord, CommandLine) == 2628, "command line");
static_assert(offsetof(ActionRecord, WorkDirectory) == 6756, "working directory");
static_assert(offsetof(ActionRecord, ProcessUid) == 7812, "process uid");
static_assert(sizeof(ActionRecord) == kActionRecordSize, "record size");

// Number of units before the first zero, never more than the span holds.
size_t BoundedTextLength(const uint16_t* span, size_t capacity) noexcept;
// The text of a span up to its terminator or its end. May throw std::bad_alloc.
std::wstring ReadBoundedText(const uint16_t* span, size_t capacity);

// The same text straight into a record's shared text: one copy, no string in between.
vex::SharedText ReadBoundedSharedText(const uint16_t* span, size_t capacity);

inline std::wstring ActionImagePath(const ActionRecord& r) { return ReadBoundedText(r.ImagePath, kActionImagePathUnits); }
inline std::wstring ActionCommandLine(const ActionRecord& r) { return ReadBoundedText(r.CommandLine, kActionCommandLineUnits); }
inline std::wstring ActionWorkDirectory(const ActionRecord& r) { return ReadBoundedText(r.WorkDirectory, kActionWorkDirectoryUnits); }
inline vex::SharedText ActionImagePathText(const ActionRecord& r) {
  return ReadBoundedSharedText(r.ImagePath, kActionImagePathUnits);
}
inline vex::SharedText ActionCommandLineText(const ActionRecord& r) {
  return ReadBoundedSharedText(r.CommandLine, kActionCommandLineUnits);
}
inline vex::SharedText ActionWorkDirectoryText(const ActionRecord& r) {
  return ReadBoundedSharedText(r.WorkDirectory, kActionWorkDirectoryUnits);
}
