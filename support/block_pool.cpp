#include "support/block_pool.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <stdlib.h>
#endif

namespace vex {

// A chunk starts with this header; its blocks follow. Chunks are aligned to their size, so a
// block's chunk is its address rounded down.
struct BlockPool::Chunk {
  Chunk* prev;
  Chunk* next;
  void* freeList;   // freed blocks, linked through their first word
  uint32_t used;    // blocks handed out
  uint32_t fresh;   // blocks never handed out yet start at this index
};

namespace {

constexpr size_t kHeader = (sizeof(void*) * 3 + 8 + 15) & ~size_t{15};

void* TakeChunkMemory() noexcept {
#ifdef _WIN32
  // 64 KB is the system's allocation granularity: the chunk is aligned to its size.
  return ::VirtualAlloc(nullptr, BlockPool::kChunkBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  return ::aligned_alloc(BlockPool::kChunkBytes, BlockPool::kChunkBytes);
#endif
}

void GiveChunkMemory(void* p) noexcept {
#ifdef _WIN32
  ::VirtualFree(p, 0, MEM_RELEASE);
#else
  ::free(p);
#endif
}

}  // namespace

BlockPool::BlockPool(size_t blockSize) noexcept
    : blockSize_((blockSize < sizeof(void*) ? sizeof(void*) : blockSize + 7) & ~size_t{7}),
      perChunk_(static_cast<uint32_t>((kChunkBytes - kHeader) / blockSize_)) {}

BlockPool::~BlockPool() {
  while (list_) {
    Chunk* c = list_;
    list_ = c->next;
    GiveChunkMemory(c);
  }
}

void BlockPool::Abandon() noexcept {
  list_ = nullptr;
  chunks_ = emptyChunks_ = 0;
}

void BlockPool::Lock() noexcept {
  while (busy_.exchange(true, std::memory_order_acquire)) {
#ifdef _WIN32
    ::Sleep(0);
#else
    sched_yield();
#endif
  }
}

void BlockPool::Unlock() noexcept { busy_.store(false, std::memory_order_release); }

BlockPool::Chunk* BlockPool::NewChunk() noexcept {
  Chunk* c = static_cast<Chunk*>(TakeChunkMemory());
  if (!c) return nullptr;
  c->prev = nullptr;
  c->next = list_;
  c->freeList = nullptr;
  c->used = 0;
  c->fresh = 0;
  if (list_) list_->prev = c;
  list_ = c;
  ++chunks_;
  ++emptyChunks_;
  return c;
}

void BlockPool::ReleaseChunk(Chunk* c) noexcept {
  if (c->prev) c->prev->next = c->next;
  else list_ = c->next;
  if (c->next) c->next->prev = c->prev;
  --chunks_;
  --emptyChunks_;
  GiveChunkMemory(c);
}

void* BlockPool::Allocate() noexcept {
  if (perChunk_ == 0) return nullptr;
  Lock();
  Chunk* c = list_;
  // Chunks with room are kept first; a full first chunk means every chunk is full.
  if (!c || (!c->freeList && c->fresh == perChunk_)) c = NewChunk();
  void* block = nullptr;
  if (c) {
    if (c->freeList) {
      block = c->freeList;
      c->freeList = *static_cast<void**>(block);
    } else {
      block = reinterpret_cast<char*>(c) + kHeader + size_t{c->fresh++} * blockSize_;
    }
    if (c->used++ == 0) --emptyChunks_;
    // A chunk that is now full moves behind those with room.
    if (!c->freeList && c->fresh == perChunk_ && c->next) {
      list_ = c->next;
      list_->prev = nullptr;
      Chunk* last = list_;
      while (last->next) last = last->next;
      last->next = c;
      c->prev = last;
      c->next = nullptr;
    }
  }
  Unlock();
  return block;
}

void BlockPool::Free(void* block) noexcept {
  if (!block) return;
  Chunk* c = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kChunkBytes} - 1));
  Lock();
  *static_cast<void**>(block) = c->freeList;
  c->freeList = block;
  if (--c->used == 0) {
    ++emptyChunks_;
    // One empty chunk stays for the next burst; any other goes back to the system.
    if (emptyChunks_ > 1) {
      ReleaseChunk(c);
      Unlock();
      return;
    }
  }
  // It has room now: to the front.
  if (c != list_) {
    c->prev->next = c->next;
    if (c->next) c->next->prev = c->prev;
    c->prev = nullptr;
    c->next = list_;
    list_->prev = c;
    list_ = c;
  }
  Unlock();
}

}  // namespace vex
