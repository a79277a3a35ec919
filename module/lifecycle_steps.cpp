/*
 * Supplies the step table that ZuPluginInit and ZuPluginUninit run when SetLifecycleSteps has
 * installed no other.
 */
#include "engine/process_env_library.h"
#include "intake/action_intake.h"
#include "module/plugin_lifecycle.h"
#include "probes/common_startup.h"

namespace {

int PopulateTree() { return CZuProcessEnvLibrary::Instance().EnumInitialize(); }

// Filled by position: the first and last entries share a type, so swapping them would still
// compile.
const LifecycleSteps kSystemSteps = {
    &ZuInitilaizeCommon, &PopulateTree, &ZuStartActionIntake, &ZuStopActionIntake, &ZuUninitializeCommon,
};

}  // namespace

const LifecycleSteps& ZuSystemLifecycleSteps() noexcept { return kSystemSteps; }
