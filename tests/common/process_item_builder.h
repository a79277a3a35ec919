// Tree records filled for the tests that check every field of an answer at once.
#pragma once

#include "engine/process_item.h"

// The ids and keys of `ids` (and nothing else of it), and every other text and number a chain
// document or a detail answer carries, each text different from the others: a field copied
// into the wrong place shows.
inline ProcessItem FullRecord(const ProcessItem& ids = ProcessItem()) {
  ProcessItem item;
  item.ProcessId = ids.ProcessId;
  item.ParentProcessId = ids.ParentProcessId;
  item.ProcessUid = ids.ProcessUid;
  item.ParentProcessUid = ids.ParentProcessUid;
  item.ProcessPath = L"C:\\Windows\\cmd.exe";
  item.ProcessWorkDirectory = L"C:\\";
  item.ProcessCommandLine = L"cmd /c run";
  item.ProcessSignName = L"Signer Ltd";
  item.ProcessHash = L"0123456789abcdef0123456789abcdef";
  item.ProcessImpHash = L"fedcba9876543210fedcba9876543210";
  item.ProcessFileCreationTime = L"2020-01-02 03:04:05";
  item.ProcessFileChangeTime = L"2021-01-02 03:04:05";
  item.ProcessCreationTime = L"2022-01-02 03:04:05";
  item.ProcessFileSize = 0x123456789ull;
  item.ParentProcessPath = L"C:\\Windows\\explorer.exe";
  item.ParentProcessCommandLine = L"explorer -x";
  item.ParentProcessSignName = L"Parent Signer";
  item.ParentProcessHash = L"ffff";
  return item;
}
