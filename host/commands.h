// The commands of procenv, run against an IProcessEnv that the caller has started.
// Everything procenv needs from the system besides the module comes through HostSystem, so
// the commands run in tests against a scripted module and a scripted system.
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VexProcessEnv.h"
#include "host/arguments.h"

namespace procenv {

enum ExitCode : int {
  kExitOk = 0,
  kExitNotFound = 1,     // the module has no such process
  kExitUsage = 2,        // bad arguments
  kExitNoModule = 3,     // the module cannot be loaded or hands out no interface
  kExitInitFailed = 4,   // Init failed
  kExitFailure = 5,      // anything else
};

class Console {
 public:
  virtual ~Console() = default;
  virtual void Out(const std::wstring& text) = 0;
  virtual void Err(const std::wstring& text) = 0;
};

struct SystemProcess {
  uint32_t pid = 0;
  std::wstring name;
};

class HostSystem {
 public:
  virtual ~HostSystem() = default;
  // The running processes; false when the system will not list them.
  virtual bool ListProcesses(std::vector<SystemProcess>& out) = 0;
  // Local wall-clock units (as from a calendar time) to a UTC FILETIME, with the offset in
  // effect now, the way the module writes its time texts.
  virtual std::optional<uint64_t> LocalToUtc(uint64_t localUnits) = 0;
  virtual uint64_t MonotonicMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // Ctrl+C during watch.
  virtual bool StopRequested() = 0;
  // Local clock text for the watch lines.
  virtual std::wstring ClockText() = 0;
};

// Runs one parsed command (not Help, not Shell) and returns its exit code.
int RunCommand(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con);

// Prints the error of a failed parse with the usage line of its command; returns kExitUsage.
int ReportUsageError(const ParseOutcome& parsed, Console& con);

// Reads commands through `readLine` (false at the end of input) until the end or "exit".
// After each command it writes "procenv: end N" with the command's exit code.
int RunShell(const std::function<bool(std::wstring&)>& readLine, IProcessEnv& env, HostSystem& sys,
             Console& con);

}  // namespace procenv
