#include "module/wiring.h"

#include "engine/process_env_library.h"
#include "module/plugin_lifecycle.h"
#include "probes/common_startup.h"
#include "probes/image_attributes.h"
#include "probes/process_attributes.h"
#include "probes/process_enumeration.h"
#include "probes/record_assembly.h"
#include "siblings/interface_loader.h"
#include "siblings/sibling_names.h"

namespace {

void* DisableRedirection() {
  // Stays null when the disable entry was never resolved, because ZuDisableFsRedirection then
  // returns without writing to it.
  PVOID saved = nullptr;
  ZuDisableFsRedirection(&saved);
  return saved;
}

void RevertRedirection(void* saved) { ZuRevertFsRedirection(saved); }

const PopulationSource kSystemSource = {
    &ZuEnumProcessForWmi, &ZuEnumProcessForApi, &ZuGetProcessImagePath,
    &ZuCollectImageAttributes, &DisableRedirection, &RevertRedirection, &ZuBeginImageRun, &ZuEndImageRun,
};

int PopulateTree() { return CZuProcessEnvLibrary::Instance().EnumInitialize(kSystemSource); }

const LifecycleSteps kSystemSteps = {
    &ZuInitilaizeCommon, &PopulateTree, &ZuStartActionIntake, &ZuStopActionIntake, &ZuUninitializeCommon,
};

}  // namespace

const PopulationSource& ZuSystemPopulationSource() noexcept { return kSystemSource; }

const LifecycleSteps& ZuSystemLifecycleSteps() noexcept { return kSystemSteps; }

void EngineIntakeTarget::ProcessStart(ActionRecord* record) { OnProcessStart(record, engine_); }

void EngineIntakeTarget::ProcessExit(uint32_t processId, uint32_t parentProcessId) {
  engine_.SetUnlive(processId, parentProcessId);
}

LONG EngineIntakeTarget::NodeCount() { return engine_.GetNodeCount(); }

void EngineIntakeTarget::ClearDead(uint32_t intervalSeconds) { engine_.ClearDeadItem(intervalSeconds); }

int ZuStartActionIntake() {
  try {
    // Static, so the target outlives this call; it is built on the first call and reused by later
    // ones.
    static EngineIntakeTarget moduleTarget(CZuProcessEnvLibrary::Instance());
    return ZuStartActionIntakeWith(ModuleRelativePath(vex::kActionMonitorModule), moduleTarget);
  } catch (...) {
    // An exception from the path or the start ends here as 0 and does not reach the caller.
    return 0;
  }
}
