/*
 * Connects the action intake to the process engine: the target passes each callback on to the
 * engine it was built with, and the start function hands that target to the intake.
 */
#include <windows.h>

#include "engine/process_env_library.h"
#include "intake/action_intake.h"
#include "probes/record_assembly.h"
#include "siblings/interface_loader.h"

void EngineIntakeTarget::ProcessStart(ActionRecord* record) { OnProcessStart(record, engine_); }

void EngineIntakeTarget::ProcessExit(uint32_t processId, uint32_t parentProcessId) {
  engine_.SetUnlive(processId, parentProcessId);
}

LONG EngineIntakeTarget::NodeCount() { return engine_.GetNodeCount(); }

void EngineIntakeTarget::ClearDead(uint32_t intervalSeconds) { engine_.ClearDeadItem(intervalSeconds); }

int ZuStartActionIntake() {
  try {
    // Built on the first call; if construction throws, the static stays unbuilt and the next call
    // tries again.
    static EngineIntakeTarget moduleTarget(CZuProcessEnvLibrary::Instance());
    return ZuStartActionIntakeWith(ModuleRelativePath(L"actwatch.dll"), moduleTarget);
  } catch (...) {
    return 0;
  }
}
