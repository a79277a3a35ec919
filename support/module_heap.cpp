#include "support/module_heap.h"

#include <stdlib.h>
#ifdef _WIN32
#include <malloc.h>
#endif

#include "support/module_detach.h"
#include "support/size_class_heap.h"

namespace vex {
namespace {

// Constant-initialized and never destroyed: objects the runtime destroys at unload still free
// into it.
union HeapStorage {
  constexpr HeapStorage() : heap() {}
  ~HeapStorage() {}
  SizeClassHeap heap;
};
HeapStorage g_storage;
volatile bool g_released = false;

bool HeapClosed() noexcept { return g_released || ProcessExiting(); }

void* TakeFromRuntime(size_t bytes, size_t align) noexcept {
  if (!bytes) bytes = 1;
  if (align <= 16) return ::malloc(bytes);
#ifdef _WIN32
  return ::_aligned_malloc(bytes, align);
#else
  void* p = nullptr;
  return ::posix_memalign(&p, align, bytes) == 0 ? p : nullptr;
#endif
}

}  // namespace

void* ModuleHeapAllocate(size_t bytes, size_t align) noexcept {
  if (HeapClosed()) return TakeFromRuntime(bytes, align);
  return g_storage.heap.Allocate(bytes, align);
}

void ModuleHeapFree(void* block) noexcept {
  if (!HeapClosed()) g_storage.heap.Free(block);
}

size_t ModuleHeapChunks() noexcept { return g_storage.heap.Chunks(); }

void ReleaseModuleHeap() noexcept {
  g_released = true;
  g_storage.heap.Release();
}

}  // namespace vex
