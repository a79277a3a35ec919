// Event records as the monitor would pass them, for the intake and record assembly tests.
#pragma once

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>

#include "intake/action_record.h"

// Text longer than the span is cut, and a terminating zero is written only when room remains: with
// capacity 4, "abc" ends in a zero while "abcd" fills the span without one.
inline void PutText(uint16_t* span, size_t capacity, const std::wstring& text) {
  const size_t n = text.size() < capacity ? text.size() : capacity;
  for (size_t i = 0; i < n; ++i) span[i] = static_cast<uint16_t>(text[i]);
  if (n < capacity) span[n] = 0;
}

struct RecordSpec {
  uint32_t code = kActionProcessStart;
  uint32_t pid = 0;
  uint32_t ppid = 0;
  std::wstring path;
  std::wstring commandLine;
  std::wstring workDirectory;
  uint64_t uid = 0;
};

// Heap-allocated: the record is 7820 bytes.
inline std::unique_ptr<ActionRecord> MakeRecord(const RecordSpec& s) {
  std::unique_ptr<ActionRecord> r(new ActionRecord);
  // Plain new may leave the fields indeterminate; zeroing also clears the units past each text's
  // terminator.
  memset(r.get(), 0, sizeof(ActionRecord));
  r->ActionCode = s.code;
  r->ProcessId = s.pid;
  r->ParentProcessId = s.ppid;
  PutText(r->ImagePath, kActionImagePathUnits, s.path);
  PutText(r->CommandLine, kActionCommandLineUnits, s.commandLine);
  PutText(r->WorkDirectory, kActionWorkDirectoryUnits, s.workDirectory);
  r->ProcessUid = s.uid;
  return r;
}

// The code is left at the spec's default, kActionProcessStart; command line and work directory
// stay empty.
inline std::unique_ptr<ActionRecord> StartRecord(uint32_t pid, uint32_t ppid, const std::wstring& path = L"", uint64_t uid = 0) {
  RecordSpec s;
  s.pid = pid;
  s.ppid = ppid;
  s.path = path;
  s.uid = uid;
  return MakeRecord(s);
}

// Only ids are taken, so the record carries empty texts and a uid of 0.
inline std::unique_ptr<ActionRecord> ExitRecord(uint32_t pid, uint32_t ppid) {
  RecordSpec s;
  s.code = kActionProcessExit;
  s.pid = pid;
  s.ppid = ppid;
  return MakeRecord(s);
}
