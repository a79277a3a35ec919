// Blocks of any size, for memory that many threads take and give back in bursts: a request up
// to kLargest bytes is rounded up to one of 48 sizes and served from 16 KB chunks, one set of
// chunks per size; a chunk whose blocks are all free goes back to the system (a few empty ones
// stay for the next burst). A larger request gets a region of its own. A heap keeps its pages
// committed around any block still in use and keeps much of its free space committed besides;
// here the pages of a pruned burst come back even while a few long-lived blocks stay, since
// those hold only their own chunks. Chunks are carved four at a time from 64 KB reservations
// (the system's granularity); the first chunk of a reservation also keeps its bookkeeping, so
// it stays committed while any of the four is in use.
//
// Constructed without running any code (usable before every constructor of a program) and
// never locked across a call to anything but the system's chunk calls.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <initializer_list>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace vex {

class SizeClassHeap {
 public:
  constexpr SizeClassHeap() noexcept = default;
  // Every chunk and region goes, blocks still in use included.
  ~SizeClassHeap() { Release(); }
  SizeClassHeap(const SizeClassHeap&) = delete;
  SizeClassHeap& operator=(const SizeClassHeap&) = delete;

  // At least `bytes` (0 counts as 1), aligned to 16 or to `align` when that is a larger power of
  // two below 16 KB; null when memory is exhausted or the alignment cannot be met.
  void* Allocate(size_t bytes, size_t align = 0) noexcept;
  // Null is ignored; a block must come from this heap.
  void Free(void* block) noexcept;
  // Gives every chunk and region back at once, blocks still in use included; the heap stays
  // usable.
  void Release() noexcept;
  // Chunks and regions held now, for tests and figures.
  size_t Chunks() const noexcept { return chunks_.load(std::memory_order_relaxed); }

  static constexpr size_t kChunkBytes = 16 * 1024;
  static constexpr size_t kGroupBytes = 64 * 1024;  // a reservation of four chunks
  static constexpr size_t kLargest = 4 * 1024;      // above: a region of its own
  static constexpr size_t kSizes = 48;              // 16 to 256 in steps of 16, then 8 a doubling
  static constexpr size_t kSpareChunks = 16;        // empty chunks kept, at most one a size

  // The size a request of `bytes` (1 .. kLargest) is served with, and its index.
  static size_t SizeIndex(size_t bytes) noexcept;
  static size_t SizeOf(size_t index) noexcept;
  // What a request of `bytes` takes from the system: its size, or its region's pages.
  static size_t Footprint(size_t bytes) noexcept;
  // Blocks of the size `index` that one chunk holds behind its header.
  static size_t BlocksPerChunk(size_t index) noexcept;

 private:
  struct Chunk;
  struct Group;
#ifdef _WIN32
  struct Lock {
    void* word = nullptr;  // the system's slim lock is this one word, zero when free
  };
#else
  struct Lock {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  };
#endif
  struct Hold;
  // One size's chunks: those with a free block, the full ones, and the one empty chunk kept.
  struct SizeList {
    Lock lock;
    Chunk* withRoom = nullptr;
    Chunk* full = nullptr;
    Chunk* spare = nullptr;  // also on withRoom
  };

  void* AllocateLarge(size_t bytes, size_t align) noexcept;
  void FreeLarge(Chunk* region) noexcept;
  Chunk* NewChunk(size_t index) noexcept;
  void* TakeChunk() noexcept;
  void GiveChunk(void* chunk) noexcept;
  void GiveBack(Chunk* c) noexcept;

  SizeList sizes_[kSizes];
  Lock largeLock_;
  Chunk* large_ = nullptr;
  Lock groupLock_;
  Group* groups_ = nullptr;  // reservations with a chunk free
  std::atomic<size_t> chunks_{0};
  std::atomic<size_t> spares_{0};
};

}  // namespace vex
