// Turns a process-start event into a complete process record and inserts it into the tree.
#pragma once

#include "engine/process_env_library.h"
#include "intake/action_record.h"

// Owns record (a queued copy) and frees it before returning, on every path but a null one.
// Runs on the intake worker only; always returns 0.
// Takes the tree lock itself (exclusive, to insert), so the caller holds it in no mode.
int OnProcessStart(ActionRecord* record, CZuProcessEnvLibrary& engine = CZuProcessEnvLibrary::Instance())
    VEX_EXCLUDES(engine);
