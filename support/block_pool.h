// Fixed-size blocks in chunks of 64 KB taken from the system, for records that come and go in
// bulk: a chunk whose blocks are all free goes back to the system (one empty chunk is kept),
// so the pages of a pruned burst return even while a few long-lived records stay. A heap keeps
// its pages committed around any block still in use.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace vex {

class BlockPool {
 public:
  explicit BlockPool(size_t blockSize) noexcept;
  // Every chunk goes, blocks still in use included.
  ~BlockPool();
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // A block of the pool's size, or null when memory is exhausted.
  void* Allocate() noexcept;
  // Null is ignored; a block must come from this pool.
  void Free(void* block) noexcept;
  // Leaves the chunks to the process (at process exit other threads stopped anywhere).
  void Abandon() noexcept;
  // Chunks held now, for tests and figures.
  size_t Chunks() const noexcept { return chunks_; }

  static constexpr size_t kChunkBytes = 64 * 1024;

 private:
  struct Chunk;
  void Lock() noexcept;
  void Unlock() noexcept;
  Chunk* NewChunk() noexcept;
  void ReleaseChunk(Chunk* c) noexcept;

  size_t blockSize_;
  uint32_t perChunk_;
  Chunk* list_ = nullptr;  // every chunk, those with free blocks first
  size_t chunks_ = 0;
  size_t emptyChunks_ = 0;
  std::atomic<bool> busy_{false};
};

}  // namespace vex
