// Whether the module is being unloaded because its process is ending. Then other threads have
// been stopped wherever they stood, possibly inside a lock or half way through a change, so
// teardown leaves the memory to the process instead of walking what those threads held.
#pragma once

namespace vex {

// Called by the DLL entry when the module detaches, before the runtime destroys its objects.
void NoteModuleDetach(bool processExiting) noexcept;
bool ProcessExiting() noexcept;

}  // namespace vex
