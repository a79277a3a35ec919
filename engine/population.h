// Where the population gets its view of the running processes: the two enumerations, the
// image-path probe, the image attributes and the file-system redirection switch. The module
// hands in the system's (the probes); tests hand in scripted ones to drive either road (the
// process-id road, for one, only runs where WMI fails).
#pragma once

#include <stdint.h>

#include <exception>

#include <string>
#include <vector>

#include "engine/process_item.h"
#include "support/process_ids.h"

// One row of the WMI process list.
struct WmiProcessRow {
  uint32_t ProcessId = vex::kUnknownPid;  // WMI gave none
  uint32_t ParentProcessId = vex::kUnknownPid;
  std::wstring ExecutablePath;
  std::wstring CommandLine;
};

struct PopulationSource {
  // 1 when the query ran and its result could be walked (also with no rows), 0 otherwise.
  int (*EnumerateWmi)(std::vector<WmiProcessRow>& rows);
  // size: in, the buffer's bytes; out, the bytes filled. Returns the number of ids, 0 on failure.
  uint32_t (*EnumerateApi)(uint32_t* ids, uint32_t& size);
  bool (*ImagePath)(uint32_t processId, std::wstring& text);
  // Signer, size, digest, file times, import hash and creation-time text from item.ProcessPath
  // and item.ProcessId; the first exception ends the sequence and reaches the caller.
  void (*ImageAttributes)(ProcessItem& item);
  // WOW64 file-system redirection off for the calling thread; what it returns goes back to
  // RevertRedirection on the same thread.
  void* (*DisableRedirection)();
  void (*RevertRedirection)(void* saved);
  // Optional (null: none). Brackets one population's ImageAttributes calls on the calling
  // thread: within the run an image file's identity is read once and stands for every process
  // of that image. What BeginImageRun returns (null: no run) goes back to EndImageRun.
  void* (*BeginImageRun)() = nullptr;
  void (*EndImageRun)(void* run) = nullptr;
};

// A candidate's image attributes, worked out before the exclusive section when the tree had
// no live holder of its id then: the same call the insertion pass would make, with no lock
// held. What the call raised is raised again where the insertion pass would have met it.
struct PreparedImage {
  bool ready = false;
  ProcessItem item;  // the candidate with its attributes
  std::exception_ptr failure;
};

// The id buffer of the process-id road: 2000 ids, 8000 bytes.
inline constexpr uint32_t kPopulationIdCapacity = 2000;
