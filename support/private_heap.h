// A heap of its own for memory that comes and goes in bulk (event copies, tree records): when
// its blocks are freed, whole regions of it can go back to the system instead of staying in
// the shared C runtime heap between other allocations. Destroying it frees every block at once.
#pragma once

#include <stddef.h>

namespace vex {

class PrivateHeap {
 public:
  PrivateHeap() noexcept;
  // Gives all its memory back; on Windows blocks still allocated go with it.
  ~PrivateHeap();
  PrivateHeap(const PrivateHeap&) = delete;
  PrivateHeap& operator=(const PrivateHeap&) = delete;

  // Null when memory is exhausted (or the heap could not be created).
  void* Allocate(size_t bytes) noexcept;
  // Null is ignored; a block must come from this heap.
  void Free(void* block) noexcept;
  // Destroys the heap and starts an empty one: for a heap whose blocks have all been freed,
  // so that its pages go back to the system.
  void Reset() noexcept;
  // Leaves the memory to the process: at process exit the heap may be in any state, since
  // other threads were stopped wherever they stood.
  void Abandon() noexcept { heap_ = nullptr; }

 private:
  void* heap_ = nullptr;
};

}  // namespace vex
