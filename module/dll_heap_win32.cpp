// Every C++ allocation of the module comes from a heap of its own, whose 64 KB chunks go back
// to the system as soon as their blocks are freed (support/size_class_heap.*). On the C
// runtime's heap, which the module shares with its host, a storm of records left their texts'
// free space committed (tens of megabytes with many threads asking at once), pinned by the few
// blocks that outlived it.
//
// The heap is ready before any constructor runs and is never destroyed by the runtime: objects
// destroyed at unload still free into it. The unload gives it back as its very last step. When
// the process is ending, nothing is given back (other threads were stopped wherever they stood,
// maybe holding one of its locks): frees do nothing and allocations take the C runtime's heap.
#include <stdlib.h>

#include <new>

#include "module/dll_runtime.h"
#include "support/module_detach.h"
#include "support/size_class_heap.h"

namespace {

union HeapStorage {
  constexpr HeapStorage() : heap() {}
  ~HeapStorage() {}
  vex::SizeClassHeap heap;
};
HeapStorage g_storage;
volatile bool g_released = false;

bool HeapClosed() noexcept { return g_released || vex::ProcessExiting(); }

void* Take(size_t bytes, size_t align) noexcept {
  for (;;) {
    void* p;
    if (!HeapClosed()) p = g_storage.heap.Allocate(bytes, align);
    else p = align > 16 ? ::_aligned_malloc(bytes ? bytes : 1, align) : ::malloc(bytes ? bytes : 1);
    if (p) return p;
    const std::new_handler handler = std::get_new_handler();
    if (!handler) return nullptr;
    try {
      handler();
    } catch (...) {
      return nullptr;
    }
  }
}

void* TakeOrThrow(size_t bytes, size_t align) {
  if (void* p = Take(bytes, align)) return p;
  throw std::bad_alloc();
}

void Give(void* p) noexcept {
  if (!HeapClosed()) g_storage.heap.Free(p);
}

}  // namespace

void ZuReleaseModuleHeap() noexcept {
  g_released = true;
  g_storage.heap.Release();
}

void* operator new(size_t n) { return TakeOrThrow(n, 0); }
void* operator new[](size_t n) { return TakeOrThrow(n, 0); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Take(n, 0); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Take(n, 0); }
void* operator new(size_t n, std::align_val_t a) { return TakeOrThrow(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a) { return TakeOrThrow(n, static_cast<size_t>(a)); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Take(n, static_cast<size_t>(a)); }
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept { return Take(n, static_cast<size_t>(a)); }

void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, size_t) noexcept { Give(p); }
void operator delete[](void* p, size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Give(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Give(p); }
