#include "support/module_heap.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#ifdef _WIN32
#include <malloc.h>
#endif

#include <vector>

#include "support/module_detach.h"

namespace {

// A burst on the module's heap gives its chunks back as they empty, a long-lived block
// holding only its own.
TEST(ModuleHeap, ABurstGivesItsChunksBackAroundALongLivedBlock) {
  const size_t before = vex::ModuleHeapChunks();
  void* longLived = vex::ModuleHeapAllocate(440);
  ASSERT_NE(longLived, nullptr);
  std::vector<void*> burst;
  for (int i = 0; i < 2000; ++i) {
    void* b = vex::ModuleHeapAllocate(440);
    ASSERT_NE(b, nullptr);
    burst.push_back(b);
  }
  EXPECT_GE(vex::ModuleHeapChunks(), before + 20);
  for (void* b : burst) vex::ModuleHeapFree(b);
  EXPECT_LE(vex::ModuleHeapChunks(), before + 2) << "the long-lived block's chunk and one spare";
  vex::ModuleHeapFree(longLived);
  vex::ModuleHeapFree(nullptr);
}

// At process exit other threads were stopped wherever they stood, maybe inside the heap's
// lock: frees leave the heap alone and allocations are served by the C runtime instead.
TEST(ModuleHeap, AtProcessExitNothingIsAskedOfIt) {
  void* block = vex::ModuleHeapAllocate(100);
  ASSERT_NE(block, nullptr);
  memset(block, 0x5A, 100);
  const size_t chunks = vex::ModuleHeapChunks();

  vex::NoteModuleDetach(true);
  vex::ModuleHeapFree(block);
  void* late = vex::ModuleHeapAllocate(100);
  void* lateAligned = vex::ModuleHeapAllocate(100, 64);
  const size_t chunksAtExit = vex::ModuleHeapChunks();
  vex::NoteModuleDetach(false);

  EXPECT_EQ(chunksAtExit, chunks) << "nothing taken from or given back to the heap";
  ASSERT_NE(late, nullptr);
  ASSERT_NE(lateAligned, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(lateAligned) % 64, 0u);
  memset(late, 1, 100);
  memset(lateAligned, 1, 100);
  // The block freed at exit is still the heap's, untouched, and goes back now.
  EXPECT_EQ(static_cast<unsigned char*>(block)[0], 0x5A);
  EXPECT_EQ(static_cast<unsigned char*>(block)[99], 0x5A);
  vex::ModuleHeapFree(block);
  ::free(late);
#ifdef _WIN32
  ::_aligned_free(lateAligned);
#else
  ::free(lateAligned);
#endif
}

}  // namespace
