// Starting and stopping the module: the module-wide lifecycle lock and running flag behind
// IPlugin::Init and IPlugin::Uninit. Every plugin object calls these; the state is one per module.
#pragma once

#include <windows.h>

#include "support/critical_section.h"

// The start and stop steps, in the order Init and Uninit run them. The module runs the system's
// steps; tests install scripted ones to watch the order and play failures.
struct LifecycleSteps {
  void (*StartCommon)();  // common start-up
  int (*Populate)();      // one population from a full enumeration
  int (*StartIntake)();   // 1 when event intake runs afterwards
  int (*StopIntake)();    // result ignored
  void (*StopCommon)();   // common teardown
};

// The module-wide running flag and the lock that Init and Uninit hold for their whole run.
class PluginLifecycle {
 public:
  HRESULT Init() noexcept VEX_EXCLUDES(lock_);
  HRESULT Uninit() noexcept VEX_EXCLUDES(lock_);
  bool IsRunning() noexcept VEX_EXCLUDES(lock_);

 private:
  friend class LockRulesWrongUses;  // the uses the build must refuse (tests/)

  CriticalSection lock_;  // created at module load, deleted at unload
  LONG running_ VEX_GUARDED_BY(lock_) = 0;
};

// Start-up, population, intake start, population again; S_OK when running afterwards, else
// E_FAIL. Nothing raised inside gets out.
HRESULT ZuPluginInit() noexcept;
// Intake stop, then teardown; always S_OK.
HRESULT ZuPluginUninit() noexcept;
// The running flag, read under the lifecycle lock.
bool ZuPluginIsRunning() noexcept;

// The steps the module runs.
const LifecycleSteps& ZuSystemLifecycleSteps() noexcept;
// Installs steps for tests (null restores the system's); returns the ones in use before. Only
// while no Init or Uninit runs.
const LifecycleSteps* SetLifecycleSteps(const LifecycleSteps* steps) noexcept;
