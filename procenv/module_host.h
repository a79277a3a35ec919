// Loading and starting VexProcessEnv.dll the way the host service does: by path, through the
// exported DllGetInterface, Init before the first question, Uninit and release at the end.
#pragma once

#include <string>

#include "VexProcessEnv.h"
#include "procenv/commands.h"
#include "support/handles.h"

namespace procenv {

class ModuleHost {
 public:
  ModuleHost() = default;
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;
  ~ModuleHost();

  // Loads the module at `path` (relative to the current folder). Reports to `con` and returns
  // kExitOk or kExitNoModule.
  int Load(const std::wstring& path, Console& con);
  // Load, then both interfaces and Init. An Init that fails (no monitor) is a warning: the
  // module still answers from its start-up enumeration. Returns kExitOk or kExitNoModule.
  int Start(const std::wstring& path, Console& con);
  // Uninit, release both interfaces, and unload once the module says it can be unloaded.
  void Stop();

  IProcessEnv& env() { return *env_; }
  // What the commands need to know of the loaded module.
  ModuleSession Session() const;

  // VexProcessEnv.dll in the folder of procenv.exe.
  static std::wstring DefaultModulePath();

 private:
  void ExplainInitFailure(Console& con) const;
  void NoteMissingSiblings(Console& con) const;

  std::wstring path_;
  std::wstring folder_;
  ModuleReference module_;
  ComPtr<IPlugin> plugin_;
  ComPtr<IProcessEnv> env_;
  bool started_ = false;
  bool monitorBound_ = false;
};

}  // namespace procenv
