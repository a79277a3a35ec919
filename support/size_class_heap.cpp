#include "support/size_class_heap.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>
#endif

namespace vex {

// A chunk, or a large request's region, starts with this header. Both are aligned to 16 KB and
// every block starts within the first 16 KB, so a block's header is its address rounded down.
struct SizeClassHeap::Chunk {
  Chunk* prev;
  Chunk* next;
  void* freeList;   // freed blocks, linked through their first word
  uint32_t index;   // the size's index, or kRegion
  uint32_t used;    // blocks handed out
  uint32_t fresh;   // blocks never handed out yet start at this index
  uint32_t blocks;  // blocks in the chunk
};

// A reservation's bookkeeping, in its first chunk behind that chunk's header.
struct SizeClassHeap::Group {
  Group* prev;
  Group* next;
  uint32_t inUse;  // one bit a chunk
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

// Reservations of four chunks, chunks committed one by one, and regions of their own for large
// requests; all aligned to 64 KB (on Windows every reservation is).
#ifdef _WIN32
char* Reserve(size_t bytes) noexcept { return static_cast<char*>(::VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS)); }
bool Commit(char* at, size_t bytes) noexcept { return ::VirtualAlloc(at, bytes, MEM_COMMIT, PAGE_READWRITE) != nullptr; }
void Decommit(char* at, size_t bytes) noexcept { ::VirtualFree(at, bytes, MEM_DECOMMIT); }
void* TakeRegion(size_t bytes) noexcept { return ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }
void GiveRegion(void* p) noexcept { ::VirtualFree(p, 0, MEM_RELEASE); }
#else
void* TakeRegion(size_t bytes) noexcept {
  return ::aligned_alloc(SizeClassHeap::kGroupBytes, RoundUp(bytes, SizeClassHeap::kGroupBytes));
}
void GiveRegion(void* p) noexcept { ::free(p); }
char* Reserve(size_t bytes) noexcept { return static_cast<char*>(TakeRegion(bytes)); }
bool Commit(char*, size_t) noexcept { return true; }
void Decommit(char*, size_t) noexcept {}
#endif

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

// Eight steps a doubling above 256 bytes: a 260-character path (530 bytes) takes 576, where four
// steps gave it 640.
size_t SizeClassHeap::SizeIndex(size_t bytes) noexcept {
  if (bytes <= 256) return bytes ? (bytes - 1) / 16 : 0;
  const int k = HighestBit(bytes - 1);  // 2^k < bytes <= 2^(k+1)
  const size_t step = size_t{1} << (k - 3);
  const size_t eighth = (bytes - (size_t{1} << k) + step - 1) / step;  // 1 .. 8
  return 16 + static_cast<size_t>(k - 8) * 8 + (eighth - 1);
}

size_t SizeClassHeap::SizeOf(size_t index) noexcept {
  if (index < 16) return (index + 1) * 16;
  const int k = 8 + static_cast<int>((index - 16) / 8);
  return (size_t{1} << k) + ((index - 16) % 8 + 1) * (size_t{1} << (k - 3));
}

static_assert(SizeClassHeap::kLargest == 4 * 1024 && SizeClassHeap::kSizes == 48, "sizes 16..256, then 8 steps a doubling to 4 KB");

namespace {
constexpr size_t kGroupAt = 64;       // the reservation's bookkeeping in its first chunk
constexpr size_t kHeaderBytes = 96;   // before the first block: a multiple of the alignment
constexpr uint32_t kGroupFull = (1u << (SizeClassHeap::kGroupBytes / SizeClassHeap::kChunkBytes)) - 1;
}

void* SizeClassHeap::TakeChunk() noexcept {
  static_assert(sizeof(Chunk) <= kGroupAt && kGroupAt + sizeof(Group) <= kHeaderBytes, "the headers fit before the first block");
  Hold hold(groupLock_);
  Group* g = groups_;
  char* base;
  if (g) {
    base = reinterpret_cast<char*>(g) - kGroupAt;
  } else {
    base = Reserve(kGroupBytes);
    if (!base) return nullptr;
    if (!Commit(base, kChunkBytes)) {  // the first chunk stays committed while the group lives
      GiveRegion(base);
      return nullptr;
    }
    g = reinterpret_cast<Group*>(base + kGroupAt);
    g->inUse = 0;
    g->prev = g->next = nullptr;
    PushFront(groups_, g);
  }
  uint32_t k = 0;
  while (g->inUse & (1u << k)) ++k;
  char* chunk = base + k * kChunkBytes;
  if (k != 0 && !Commit(chunk, kChunkBytes)) return nullptr;
  g->inUse |= 1u << k;
  if (g->inUse == kGroupFull) Unlink(groups_, g);
  return chunk;
}

void SizeClassHeap::GiveChunk(void* chunk) noexcept {
  char* base = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(chunk) & ~(uintptr_t{kGroupBytes} - 1));
  const uint32_t k = static_cast<uint32_t>((static_cast<char*>(chunk) - base) / kChunkBytes);
  Group* g = reinterpret_cast<Group*>(base + kGroupAt);
  Hold hold(groupLock_);
  const bool wasFull = g->inUse == kGroupFull;
  g->inUse &= ~(1u << k);
  if (g->inUse == 0) {
    Unlink(groups_, g);
    GiveRegion(base);
    return;
  }
  if (k != 0) Decommit(static_cast<char*>(chunk), kChunkBytes);
  if (wasFull) PushFront(groups_, g);
}

size_t SizeClassHeap::Footprint(size_t bytes) noexcept {
  if (bytes <= kLargest) return SizeOf(SizeIndex(bytes));
  return RoundUp(kHeaderBytes + bytes, 4096);
}

size_t SizeClassHeap::BlocksPerChunk(size_t index) noexcept { return (kChunkBytes - kHeaderBytes) / SizeOf(index); }

SizeClassHeap::Chunk* SizeClassHeap::NewChunk(size_t index) noexcept {
  Chunk* c = static_cast<Chunk*>(TakeChunk());
  if (!c) return nullptr;
  c->prev = c->next = nullptr;
  c->freeList = nullptr;
  c->index = static_cast<uint32_t>(index);
  c->used = c->fresh = 0;
  c->blocks = static_cast<uint32_t>(BlocksPerChunk(index));
  chunks_.fetch_add(1, std::memory_order_relaxed);
  return c;
}

void SizeClassHeap::GiveBack(Chunk* c) noexcept {
  chunks_.fetch_sub(1, std::memory_order_relaxed);
  if (c->index == kRegion) GiveRegion(c);
  else GiveChunk(c);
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
  if (bytes > SIZE_MAX - offset - kGroupBytes) return nullptr;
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
