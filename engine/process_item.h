// The engine's record of one process instance, and the array the chain queries fill.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

// A forward/backward pair; the engine's list is circular around a sentinel.
struct ListLink {
  ListLink* Flink;
  ListLink* Blink;
};

struct ProcessItem {
  ProcessItem() noexcept { Link.Flink = Link.Blink = &Link; }
  // A copy carries every field's value but has links of its own: the links and ParentPtr of
  // a copy mean nothing outside the engine.
  ProcessItem(const ProcessItem& other) : ProcessItem() { CopyFields(other); }
  ProcessItem& operator=(const ProcessItem& other) {
    if (this != &other) CopyFields(other);
    return *this;
  }
  // Moves let a growing chain array relocate its copies without copying every text again.
  ProcessItem(ProcessItem&& other) noexcept : ProcessItem() { MoveFields(other); }
  ProcessItem& operator=(ProcessItem&& other) noexcept {
    if (this != &other) MoveFields(other);
    return *this;
  }

  ListLink Link;
  uint64_t ProcessUid = ~uint64_t{0};
  uint32_t ProcessId = 0xFFFFFFFFu;
  std::wstring ProcessPath;
  std::wstring ProcessCommandLine;
  std::wstring ProcessWorkDirectory;
  std::wstring ProcessSignName;
  std::wstring ProcessHash;
  uint64_t ProcessFileSize = 0;
  std::wstring ProcessImpHash;
  std::wstring ProcessFileCreationTime;
  std::wstring ProcessFileChangeTime;
  std::wstring ProcessCreationTime;
  uint32_t ParentProcessId = 0xFFFFFFFFu;  // 0xFFFFFFFF: unknown
  uint64_t ParentProcessUid = ~uint64_t{0};
  std::wstring ParentProcessPath;
  std::wstring ParentProcessCommandLine;
  std::wstring ParentProcessSignName;
  std::wstring ParentProcessHash;
  uint64_t CreationTime = 0;           // FILETIME read from the system at insertion
  uint64_t ExitTime = ~uint64_t{0};    // FILETIME; all ones: not known
  int32_t ChildCount = 0;
  int32_t IsLive = 0;
  ProcessItem* ParentPtr = nullptr;    // not owning; null when no parent is linked

 private:
  void CopyFields(const ProcessItem& o) {
    ProcessUid = o.ProcessUid;
    ProcessId = o.ProcessId;
    ProcessPath = o.ProcessPath;
    ProcessCommandLine = o.ProcessCommandLine;
    ProcessWorkDirectory = o.ProcessWorkDirectory;
    ProcessSignName = o.ProcessSignName;
    ProcessHash = o.ProcessHash;
    ProcessFileSize = o.ProcessFileSize;
    ProcessImpHash = o.ProcessImpHash;
    ProcessFileCreationTime = o.ProcessFileCreationTime;
    ProcessFileChangeTime = o.ProcessFileChangeTime;
    ProcessCreationTime = o.ProcessCreationTime;
    ParentProcessId = o.ParentProcessId;
    ParentProcessUid = o.ParentProcessUid;
    ParentProcessPath = o.ParentProcessPath;
    ParentProcessCommandLine = o.ParentProcessCommandLine;
    ParentProcessSignName = o.ParentProcessSignName;
    ParentProcessHash = o.ParentProcessHash;
    CreationTime = o.CreationTime;
    ExitTime = o.ExitTime;
    ChildCount = o.ChildCount;
    IsLive = o.IsLive;
    ParentPtr = o.ParentPtr;
  }
  void MoveFields(ProcessItem& o) noexcept {
    ProcessUid = o.ProcessUid;
    ProcessId = o.ProcessId;
    ProcessPath.swap(o.ProcessPath);
    ProcessCommandLine.swap(o.ProcessCommandLine);
    ProcessWorkDirectory.swap(o.ProcessWorkDirectory);
    ProcessSignName.swap(o.ProcessSignName);
    ProcessHash.swap(o.ProcessHash);
    ProcessFileSize = o.ProcessFileSize;
    ProcessImpHash.swap(o.ProcessImpHash);
    ProcessFileCreationTime.swap(o.ProcessFileCreationTime);
    ProcessFileChangeTime.swap(o.ProcessFileChangeTime);
    ProcessCreationTime.swap(o.ProcessCreationTime);
    ParentProcessId = o.ParentProcessId;
    ParentProcessUid = o.ParentProcessUid;
    ParentProcessPath.swap(o.ParentProcessPath);
    ParentProcessCommandLine.swap(o.ParentProcessCommandLine);
    ParentProcessSignName.swap(o.ParentProcessSignName);
    ParentProcessHash.swap(o.ParentProcessHash);
    CreationTime = o.CreationTime;
    ExitTime = o.ExitTime;
    ChildCount = o.ChildCount;
    IsLive = o.IsLive;
    ParentPtr = o.ParentPtr;
  }
};

// Ordered, growable; entry 0 is where a chain starts.
using ProcessItemArray = std::vector<ProcessItem>;
