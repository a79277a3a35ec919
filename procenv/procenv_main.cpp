// procenv: a console client of VexProcessEnv.dll. It loads the module as the host service
// does and answers through IProcessEnv only.
#include <windows.h>

#include <string>
#include <vector>

#include "procenv/arguments.h"
#include "procenv/commands.h"
#include "procenv/host_system.h"
#include "procenv/module_host.h"

namespace {

int Run(const std::vector<std::wstring>& args, procenv::Console& con) {
  using namespace procenv;
  ParseOutcome parsed = ParseArguments(args);
  if (!parsed.invocation) return ReportUsageError(parsed, con);
  const Invocation& inv = *parsed.invocation;
  if (inv.help || inv.command == Command::Help) {
    con.Out(UsageText(inv.command));
    return kExitOk;
  }

  ModuleHost host;
  const std::wstring path = inv.modulePath.empty() ? ModuleHost::DefaultModulePath() : inv.modulePath;
  if (inv.command == Command::Version) {
    // The version of the module as loaded, without starting it.
    int code = host.Load(path, con);
    if (code != kExitOk) {
      con.Out(L"procenv " + ProcenvVersion() + L"\n");
      return code;
    }
    con.Out(VersionAnswer(host.Session(), inv.json));
    return kExitOk;
  }
  int code = host.Start(path, con);
  if (code != kExitOk) return code;
  WinHostSystem sys;
  const ModuleSession session = host.Session();
  if (inv.command == Command::Shell) {
    code = RunShell(ReadStdinLine, host.env(), sys, con, session, StdinIsConsole());
  } else if (inv.command == Command::Watch) {
    CtrlCGuard guard;
    code = RunCommand(inv, host.env(), sys, con, session);
  } else {
    code = RunCommand(inv, host.env(), sys, con, session);
  }
  host.Stop();
  return code;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  procenv::StdConsole con;
  try {
    std::vector<std::wstring> args(argv + 1, argv + argc);
    return Run(args, con);
  } catch (...) {
    con.Err(L"procenv: internal error\n");
    return procenv::kExitFailure;
  }
}
