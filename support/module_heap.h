// The module's one heap: tree records, queued events and every C++ allocation of the module
// (module/dll_heap_win32.cpp) come from it. It is a SizeClassHeap (support/size_class_heap.h):
// a chunk goes back to the system as soon as its blocks are free, so a pruned storm or a
// worked-off backlog returns its memory even while a few long-lived blocks stay.
//
// Ready before any constructor runs and never destroyed by the runtime. When the process is
// ending (other threads stopped wherever they stood, maybe holding one of its locks) and after
// ReleaseModuleHeap, frees do nothing and allocations take the C runtime's heap: nothing is
// needed of it at process exit.
#pragma once

#include <stddef.h>

namespace vex {

// At least `bytes`, aligned to 16 or to a larger power of two `align`; null when memory is
// exhausted. Never throws and calls no new-handler.
void* ModuleHeapAllocate(size_t bytes, size_t align = 0) noexcept;
// Null is ignored; a block must come from ModuleHeapAllocate.
void ModuleHeapFree(void* block) noexcept;
// Chunks and regions the heap holds now, for tests and figures.
size_t ModuleHeapChunks() noexcept;
// The unload's very last step: every chunk goes back at once, blocks still in use included.
void ReleaseModuleHeap() noexcept;

}  // namespace vex
