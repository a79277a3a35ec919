// The commands of procenv, run against an IProcessEnv that the caller has started.
// Everything procenv needs from the system besides the module comes through HostSystem, so
// the commands run in tests against a scripted module and a scripted system.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VexProcessEnv.h"
#include "procenv/arguments.h"

namespace procenv {

enum ExitCode : int {
  kExitOk = 0,
  kExitNotFound = 1,     // the module has no such process
  kExitUsage = 2,        // bad arguments
  kExitNoModule = 3,     // the module cannot be loaded or hands out no interface
  kExitInitFailed = 4,   // the module runs without its monitor and the command needs it (watch)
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

// Keeps a process's id from naming any other process while it lives.
class ProcessHold {
 public:
  virtual ~ProcessHold() = default;
};

class HostSystem {
 public:
  virtual ~HostSystem() = default;
  // The running processes; false when the system will not list them.
  virtual bool ListProcesses(std::vector<SystemProcess>& out) = 0;
  // A hold on the process that has `pid` now; nothing when it cannot be opened.
  virtual std::unique_ptr<ProcessHold> HoldProcess(uint32_t pid) = 0;
  // Local wall-clock units (as from a calendar time) to a UTC FILETIME, with the offset in
  // effect now, the way the module writes its time texts.
  virtual std::optional<uint64_t> LocalToUtc(uint64_t localUnits) = 0;
  virtual uint64_t MonotonicMs() = 0;
  virtual void SleepMs(uint32_t ms) = 0;
  // Ctrl+C during watch.
  virtual bool StopRequested() = 0;
  // The system time as a FILETIME.
  virtual uint64_t NowFileTime() = 0;
  // A FILETIME as local "YYYY-MM-DD HH:MM:SS", the form of the module's own time texts.
  virtual std::wstring LocalTimeText(uint64_t fileTime) = 0;
};

// What procenv knows of the module it has loaded.
struct ModuleSession {
  bool monitorBound = true;   // Init succeeded: the module hears of starts and exits
  std::wstring modulePath;
  std::wstring moduleVersion;  // from its version resource; empty when it has none
};

// procenv's own version, and the two lines `procenv --version` prints.
std::wstring ProcenvVersion();
std::wstring VersionAnswer(const ModuleSession& session, bool json);

// Runs one parsed command (not Help, not Shell) and returns its exit code.
int RunCommand(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con,
               const ModuleSession& session = ModuleSession());

// Prints the error of a failed parse with the usage line of its command; returns kExitUsage.
int ReportUsageError(const ParseOutcome& parsed, Console& con);

// Reads commands through `readLine` (false at the end of input) until the end or "exit".
// After each command it writes "procenv: end N" with the command's exit code. A byte-order
// mark before the first line is ignored; with `interactive` a prompt comes before each line.
// Returns 0 when every command answered 0; otherwise says how many failed on standard error
// and returns the exit code of the last that failed.
int RunShell(const std::function<bool(std::wstring&)>& readLine, IProcessEnv& env, HostSystem& sys,
             Console& con, const ModuleSession& session = ModuleSession(), bool interactive = false);

}  // namespace procenv
