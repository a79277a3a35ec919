/*
 * Keeps one flag, false until NoteModuleDetach stores its argument, for ProcessExiting to return.
 */
#include "support/module_detach.h"

namespace vex {
namespace {
volatile bool g_processExiting = false;
}

void NoteModuleDetach(bool processExiting) noexcept { g_processExiting = processExiting; }

bool ProcessExiting() noexcept { return g_processExiting; }

}  // namespace vex
