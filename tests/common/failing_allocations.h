// Makes one of this thread's coming allocations fail, to walk the paths that meet an exhausted
// heap, and counts this thread's allocations that are still held, to see what a path leaves
// behind. Exactly one file of a test program defines VEX_REPLACE_OPERATOR_NEW before
// including this header: it replaces the global operator new and delete with ones that
// consult the thread's state. Other threads allocate as usual; what every thread holds is
// counted as well.
//
//   FailingAllocation failing(3);   // the third allocation from here on fails
//   ... run the operation ...
//   failing.Failed()                // whether it came to that
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_allocations {

struct ThreadState {
  long countdown = 0;      // 0: nothing armed; n: the n-th allocation from now fails
  bool persistent = false; // once failed, every later one fails too
  bool failing = false;
  bool failed = false;
  long held = 0;           // allocations made minus those released, on this thread
};

inline ThreadState& State() {
  static thread_local ThreadState state;
  return state;
}

// Allocations made minus those released, over every thread.
inline std::atomic<long>& HeldEverywhere() {
  static std::atomic<long> held{0};
  return held;
}

// True when the allocation being made is to fail.
inline bool Fails() {
  ThreadState& s = State();
  if (s.failing) return true;
  if (s.countdown == 0 || --s.countdown > 0) return false;
  s.failed = true;
  s.failing = s.persistent;
  return true;
}

inline void* Allocate(std::size_t size) {
  void* p = Fails() ? nullptr : std::malloc(size ? size : 1);
  if (p) {
    ++State().held;
    ++HeldEverywhere();
  }
  return p;
}

// Memory from the replaced operator new goes back to free(); GCC cannot tell that the two
// belong together.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
inline void Release(void* p) {
  if (!p) return;
  --State().held;
  --HeldEverywhere();
  std::free(p);
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace failing_allocations

// Arms the k-th allocation of this thread from now on (1: the next one); disarms on
// destruction. With `persistent`, every allocation after the k-th fails as well.
class FailingAllocation {
 public:
  explicit FailingAllocation(long k, bool persistent = false) {
    failing_allocations::ThreadState& s = failing_allocations::State();
    s.countdown = k;
    s.persistent = persistent;
    s.failing = false;
    s.failed = false;
  }
  ~FailingAllocation() { Disarm(); }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  void Disarm() {
    failing_allocations::ThreadState& s = failing_allocations::State();
    s.countdown = 0;
    s.failing = false;
  }
  bool Failed() const { return failing_allocations::State().failed; }
};

// This thread's allocations still held.
inline long HeldAllocations() { return failing_allocations::State().held; }
// Every thread's: a block made on one thread and freed on another evens out here.
inline long HeldAllocationsEverywhere() { return failing_allocations::HeldEverywhere().load(); }

#ifdef VEX_REPLACE_OPERATOR_NEW
void* operator new(std::size_t size) {
  if (void* p = failing_allocations::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = failing_allocations::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return failing_allocations::Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return failing_allocations::Allocate(size); }
void operator delete(void* p) noexcept { failing_allocations::Release(p); }
void operator delete[](void* p) noexcept { failing_allocations::Release(p); }
void operator delete(void* p, std::size_t) noexcept { failing_allocations::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { failing_allocations::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { failing_allocations::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { failing_allocations::Release(p); }
#endif
