// The engine's record of one process instance, and the array the chain queries fill.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "support/process_ids.h"
#include "support/shared_text.h"

// A forward/backward pair; the engine's list is circular around a sentinel.
struct ListLink {
  ListLink* Flink;
  ListLink* Blink;
};

struct ProcessItem;

// A record's place among the records that share one key (id or instance key), newest first
// like the list. Kept by the engine; a copy's are always empty.
struct KeyLink {
  ProcessItem* Next = nullptr;
  ProcessItem* Prev = nullptr;
};

struct ProcessItem {
  ProcessItem() noexcept { Link.Flink = Link.Blink = &Link; }
  // A copy carries every field's value but has links of its own: the links and ParentPtr of
  // a copy mean nothing outside the engine. Texts are shared, so a copy allocates nothing and
  // stays whole whatever later happens to the record it came from.
  ProcessItem(const ProcessItem& other) noexcept : ProcessItem() { TakeFields(other); }
  ProcessItem& operator=(const ProcessItem& other) noexcept {
    if (this != &other) TakeFields(other);
    return *this;
  }
  ProcessItem(ProcessItem&& other) noexcept : ProcessItem() { TakeFields(std::move(other)); }
  ProcessItem& operator=(ProcessItem&& other) noexcept {
    if (this != &other) TakeFields(std::move(other));
    return *this;
  }

  ListLink Link;
  uint64_t ProcessUid = vex::kAllOnes64;
  uint32_t ProcessId = vex::kUnknownPid;
  vex::SharedText ProcessPath;
  vex::SharedText ProcessCommandLine;
  vex::SharedText ProcessWorkDirectory;
  vex::SharedText ProcessSignName;
  vex::SharedText ProcessHash;
  uint64_t ProcessFileSize = 0;
  vex::SharedText ProcessImpHash;
  vex::SharedText ProcessFileCreationTime;
  vex::SharedText ProcessFileChangeTime;
  vex::SharedText ProcessCreationTime;
  uint32_t ParentProcessId = vex::kUnknownPid;
  uint64_t ParentProcessUid = vex::kAllOnes64;
  vex::SharedText ParentProcessPath;
  vex::SharedText ParentProcessCommandLine;
  vex::SharedText ParentProcessSignName;
  vex::SharedText ParentProcessHash;
  uint64_t CreationTime = 0;           // FILETIME read from the system at insertion
  uint64_t ExitTime = vex::kAllOnes64;  // FILETIME; all ones: not known
  int32_t ChildCount = 0;
  int32_t IsLive = 0;
  ProcessItem* ParentPtr = nullptr;    // not owning; null when no parent is linked

  // The engine's indexes: the keys the record was filed under when it was linked.
  KeyLink ByPid;
  KeyLink ByUid;
  uint32_t FiledPid = 0;
  uint64_t FiledUid = 0;

 private:
  // One list of fields for copying and moving: an rvalue source hands over its texts.
  template <typename Source>
  void TakeFields(Source&& o) noexcept {
    ProcessUid = o.ProcessUid;
    ProcessId = o.ProcessId;
    ProcessPath = std::forward<Source>(o).ProcessPath;
    ProcessCommandLine = std::forward<Source>(o).ProcessCommandLine;
    ProcessWorkDirectory = std::forward<Source>(o).ProcessWorkDirectory;
    ProcessSignName = std::forward<Source>(o).ProcessSignName;
    ProcessHash = std::forward<Source>(o).ProcessHash;
    ProcessFileSize = o.ProcessFileSize;
    ProcessImpHash = std::forward<Source>(o).ProcessImpHash;
    ProcessFileCreationTime = std::forward<Source>(o).ProcessFileCreationTime;
    ProcessFileChangeTime = std::forward<Source>(o).ProcessFileChangeTime;
    ProcessCreationTime = std::forward<Source>(o).ProcessCreationTime;
    ParentProcessId = o.ParentProcessId;
    ParentProcessUid = o.ParentProcessUid;
    ParentProcessPath = std::forward<Source>(o).ParentProcessPath;
    ParentProcessCommandLine = std::forward<Source>(o).ParentProcessCommandLine;
    ParentProcessSignName = std::forward<Source>(o).ParentProcessSignName;
    ParentProcessHash = std::forward<Source>(o).ParentProcessHash;
    CreationTime = o.CreationTime;
    ExitTime = o.ExitTime;
    ChildCount = o.ChildCount;
    IsLive = o.IsLive;
    ParentPtr = o.ParentPtr;
  }
};

// Ordered, growable; entry 0 is where a chain starts.
using ProcessItemArray = std::vector<ProcessItem>;
