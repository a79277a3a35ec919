#include "support/size_class_heap.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace vex {

// A chunk, or a large request's region, starts with this header. Both are aligned to 64 KB and
// every block starts within the first 64 KB, so a block's header is its address rounded down.
struct SizeClassHeap::Chunk {
  Chunk* prev;
  Chunk* next;
  void* freeList;   // freed blocks, linked through their first word
  uint32_t index;   // the size's index, or kRegion
  uint32_t used;    // blocks handed out
  uint32_t fresh;   // blocks never handed out yet start at this index
  uint32_t blocks;  // blocks in the chunk
};

struct SizeClassHeap::Hold {
  explicit Hold(Lock& lock) noexcept : lock_(lock) {
#ifdef _WIN32
    ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_.word));
#else
    pthread_mutex_lock(&lock_.mutex);
#endif
  }
  ~Hold() {
#ifdef _WIN32
    ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_.word));
#else
    pthread_mutex_unlock(&lock_.mutex);
#endif
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  Lock& lock_;
};

namespace {

constexpr uint32_t kRegion = 0xFFFFFFFFu;
constexpr size_t kAlign = 16;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) & ~(to - 1); }

// 64 KB aligned memory from the system (on Windows every reservation is).
void* TakeRegion(size_t bytes) noexcept {
#ifdef _WIN32
  return ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
#else
  return ::aligned_alloc(SizeClassHeap::kChunkBytes, RoundUp(bytes, SizeClassHeap::kChunkBytes));
#endif
}

void GiveRegion(void* p) noexcept {
#ifdef _WIN32
  ::VirtualFree(p, 0, MEM_RELEASE);
#else
  ::free(p);
#endif
}

template <typename Node>
void Unlink(Node*& head, Node* c) noexcept {
  if (c->prev) c->prev->next = c->next;
  else head = c->next;
  if (c->next) c->next->prev = c->prev;
  c->prev = c->next = nullptr;
}

template <typename Node>
void PushFront(Node*& head, Node* c) noexcept {
  c->prev = nullptr;
  c->next = head;
  if (head) head->prev = c;
  head = c;
}

int HighestBit(size_t n) noexcept {
  int k = 0;
  while (n >>= 1) ++k;
  return k;
}

}  // namespace

size_t SizeClassHeap::SizeIndex(size_t bytes) noexcept {
  if (bytes <= 256) return bytes ? (bytes - 1) / 16 : 0;
  const int k = HighestBit(bytes - 1);  // 2^k < bytes <= 2^(k+1)
  const size_t step = size_t{1} << (k - 2);
  const size_t quarter = (bytes - (size_t{1} << k) + step - 1) / step;  // 1 .. 4
  return 16 + static_cast<size_t>(k - 8) * 4 + (quarter - 1);
}

size_t SizeClassHeap::SizeOf(size_t index) noexcept {
  if (index < 16) return (index + 1) * 16;
  const int k = 8 + static_cast<int>((index - 16) / 4);
  return (size_t{1} << k) + ((index - 16) % 4 + 1) * (size_t{1} << (k - 2));
}

static_assert(SizeClassHeap::kLargest == 16 * 1024 && SizeClassHeap::kSizes == 40, "sizes 16..256, then 4 steps a doubling to 16 KB");

namespace {
constexpr size_t kHeaderBytes = 64;  // at least the header, and a multiple of the alignment
}

SizeClassHeap::Chunk* SizeClassHeap::NewChunk(size_t index) noexcept {
  static_assert(sizeof(Chunk) <= kHeaderBytes, "the header fits before the first block");
  Chunk* c = static_cast<Chunk*>(TakeRegion(kChunkBytes));
  if (!c) return nullptr;
  c->prev = c->next = nullptr;
  c->freeList = nullptr;
  c->index = static_cast<uint32_t>(index);
  c->used = c->fresh = 0;
  c->blocks = static_cast<uint32_t>((kChunkBytes - kHeaderBytes) / SizeOf(index));
  chunks_.fetch_add(1, std::memory_order_relaxed);
  return c;
}

void SizeClassHeap::GiveBack(Chunk* c) noexcept {
  chunks_.fetch_sub(1, std::memory_order_relaxed);
  GiveRegion(c);
}

void* SizeClassHeap::Allocate(size_t bytes, size_t align) noexcept {
  if (align > kAlign || bytes > kLargest) return AllocateLarge(bytes, align);
  const size_t index = SizeIndex(bytes);
  SizeList& list = sizes_[index];
  Hold hold(list.lock);
  Chunk* c = list.withRoom;
  if (!c) {
    c = NewChunk(index);  // the system call under this size's lock only: rare, and short
    if (!c) return nullptr;
    PushFront(list.withRoom, c);
  }
  void* block;
  if (c->freeList) {
    block = c->freeList;
    c->freeList = *static_cast<void**>(block);
  } else {
    block = reinterpret_cast<char*>(c) + kHeaderBytes + size_t{c->fresh++} * SizeOf(index);
  }
  if (c->used++ == 0 && list.spare == c) {
    list.spare = nullptr;
    spares_.fetch_sub(1, std::memory_order_relaxed);
  }
  if (c->used == c->blocks) {
    Unlink(list.withRoom, c);
    PushFront(list.full, c);
  }
  return block;
}

void* SizeClassHeap::AllocateLarge(size_t bytes, size_t align) noexcept {
  if (align < kAlign) align = kAlign;
  if ((align & (align - 1)) != 0 || align >= kChunkBytes) return nullptr;
  const size_t offset = RoundUp(kHeaderBytes, align);
  if (bytes > SIZE_MAX - offset - kChunkBytes) return nullptr;
  Chunk* r = static_cast<Chunk*>(TakeRegion(offset + (bytes ? bytes : 1)));
  if (!r) return nullptr;
  r->freeList = nullptr;
  r->index = kRegion;
  r->used = r->blocks = 1;
  r->fresh = 0;
  chunks_.fetch_add(1, std::memory_order_relaxed);
  {
    Hold hold(largeLock_);
    r->prev = r->next = nullptr;
    PushFront(large_, r);
  }
  return reinterpret_cast<char*>(r) + offset;
}

void SizeClassHeap::FreeLarge(Chunk* r) noexcept {
  {
    Hold hold(largeLock_);
    Unlink(large_, r);
  }
  GiveBack(r);
}

void SizeClassHeap::Free(void* block) noexcept {
  if (!block) return;
  Chunk* c = reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(block) & ~(uintptr_t{kChunkBytes} - 1));
  if (c->index == kRegion) return FreeLarge(c);
  SizeList& list = sizes_[c->index];
  Chunk* goes = nullptr;
  {
    Hold hold(list.lock);
    if (c->used == c->blocks) {  // full until now: it has room again
      Unlink(list.full, c);
      PushFront(list.withRoom, c);
    }
    *static_cast<void**>(block) = c->freeList;
    c->freeList = block;
    if (--c->used == 0) {
      // One empty chunk a size stays for the next burst, as long as few are kept in all.
      if (!list.spare && spares_.fetch_add(1, std::memory_order_relaxed) < kSpareChunks) {
        list.spare = c;
      } else {
        if (!list.spare) spares_.fetch_sub(1, std::memory_order_relaxed);
        Unlink(list.withRoom, c);
        goes = c;
      }
    }
  }
  if (goes) GiveBack(goes);
}

void SizeClassHeap::Release() noexcept {
  for (SizeList& list : sizes_) {
    Hold hold(list.lock);
    for (Chunk** head : {&list.withRoom, &list.full}) {
      while (Chunk* c = *head) {
        *head = c->next;
        GiveBack(c);
      }
    }
    if (list.spare) spares_.fetch_sub(1, std::memory_order_relaxed);
    list.spare = nullptr;
  }
  Hold hold(largeLock_);
  while (Chunk* r = large_) {
    large_ = r->next;
    GiveBack(r);
  }
}

}  // namespace vex
