// procenv's console and system view on Windows.
#pragma once

#include <string>

#include "procenv/commands.h"

namespace procenv {

// Wide text to a console as it is; to a file or pipe as UTF-8.
class StdConsole : public Console {
 public:
  void Out(const std::wstring& text) override;
  void Err(const std::wstring& text) override;
};

class WinHostSystem : public HostSystem {
 public:
  bool ListProcesses(std::vector<SystemProcess>& out) override;
  std::unique_ptr<ProcessHold> HoldProcess(uint32_t pid) override;
  std::optional<uint64_t> LocalToUtc(uint64_t localUnits) override;
  uint64_t MonotonicMs() override;
  void SleepMs(uint32_t ms) override;
  bool StopRequested() override;
  uint64_t NowFileTime() override;
  std::wstring LocalTimeText(uint64_t fileTime) override;
};

// Ctrl+C ends a watch instead of the program while this lives.
class CtrlCGuard {
 public:
  CtrlCGuard();
  ~CtrlCGuard();
};

// One line of standard input without its line end; false at the end of input.
bool ReadStdinLine(std::wstring& line);
// Whether standard input is a console (someone typing), not a file or pipe.
bool StdinIsConsole();

}  // namespace procenv
