#include "support/private_heap.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace vex {

#ifdef _WIN32

// Growable and serialized: blocks are allocated and freed on several threads.
PrivateHeap::PrivateHeap() noexcept : heap_(::HeapCreate(0, 0, 0)) {}

PrivateHeap::~PrivateHeap() {
  if (heap_) ::HeapDestroy(heap_);
}

void* PrivateHeap::Allocate(size_t bytes) noexcept {
  return heap_ ? ::HeapAlloc(heap_, 0, bytes ? bytes : 1) : nullptr;
}

void PrivateHeap::Free(void* block) noexcept {
  if (block && heap_) ::HeapFree(heap_, 0, block);
}

void PrivateHeap::Reset() noexcept {
  if (heap_) ::HeapDestroy(heap_);
  heap_ = ::HeapCreate(0, 0, 0);
}

#else

// Elsewhere (the sanitizer build) the C heap stands in, so that leaks stay visible.
PrivateHeap::PrivateHeap() noexcept : heap_(this) {}
PrivateHeap::~PrivateHeap() = default;
void* PrivateHeap::Allocate(size_t bytes) noexcept { return heap_ ? ::malloc(bytes ? bytes : 1) : nullptr; }
void PrivateHeap::Free(void* block) noexcept {
  if (heap_) ::free(block);
}
void PrivateHeap::Reset() noexcept {}

#endif

}  // namespace vex
