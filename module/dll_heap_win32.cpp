// Every C++ allocation of the module comes from the module's heap (support/module_heap.h), whose
// chunks go back to the system as soon as their blocks are freed. On the C runtime's heap,
// which the module shares with its host, a storm of records left their texts' free space
// committed (tens of megabytes with many threads asking at once), pinned by the few blocks that
// outlived it.
#include <stddef.h>

#include <new>

#include "support/module_heap.h"

namespace {

void* Take(size_t bytes, size_t align) noexcept {
  for (;;) {
    if (void* p = vex::ModuleHeapAllocate(bytes, align)) return p;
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

void Give(void* p) noexcept { vex::ModuleHeapFree(p); }

}  // namespace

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
