// Blocks handed to the host, kept between queries in slots of one region reserved from the
// system, so that a chain query takes no lock shared with other threads: a slot is taken and
// given back with one atomic operation each, from any thread. A block leaves zero-filled except
// for what its taker wrote, and it comes back through Give, which clears exactly the ranges its
// taker noted with Wrote. Free slots are therefore all zero, and a slot's pages, once
// committed, stay committed until the cache is released.
//
// What the cache keeps is bounded by kSlots x kSlotBytes. A request larger than a slot, or one
// that finds every slot out, gets null and goes to the caller's plain allocation. A block that
// is never given back keeps its slot out; Release (at unload) gives back every free slot's
// memory and leaves the blocks still out readable where they are.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

namespace vex {

class ResultBlocks {
 public:
  static constexpr size_t kSlots = 32;
  static constexpr size_t kSlotBytes = 128 * 1024;  // an 8 + 10 x 12320-byte list fits
  static constexpr size_t kMaxRanges = 40;

  constexpr ResultBlocks() noexcept = default;
  // Releases, unless the process is ending.
  ~ResultBlocks();
  ResultBlocks(const ResultBlocks&) = delete;
  ResultBlocks& operator=(const ResultBlocks&) = delete;

  // A zero-filled block of `bytes` bytes, starting the search for a free slot at `firstSlot`
  // (any number: threads that start apart rarely meet on a slot). Null when the block does not
  // fit a slot, every slot is out, the cache is released or the system refuses the memory.
  void* Take(size_t bytes, size_t firstSlot) noexcept;
  // Notes that [at, at + bytes) of a block from Take was written. Ranges in increasing order
  // merge when they touch; past kMaxRanges the whole block counts as written.
  void Wrote(void* block, const void* at, size_t bytes) noexcept;
  // Whether the address lies in the cache's region (then Give is the way back, never free).
  bool Owns(const void* p) const noexcept;
  // Clears what the block's taker wrote and frees its slot. An address that is not a block
  // out of this cache (a second return, a pointer into a block) is ignored.
  void Give(void* block) noexcept;
  // Takes no more blocks and gives back the memory of every free slot; with no block out the
  // region goes as a whole. A block given back afterwards loses its memory then.
  void Release() noexcept;

  // Bytes handed out with a block that is out now; 0 for any other address.
  size_t SizeOf(const void* block) noexcept;
  // Bytes committed now and slots out now, for tests and figures.
  size_t CommittedBytes() const noexcept;
  size_t BlocksOut() const noexcept;

 private:
  enum : uint32_t { kFree = 0, kOut = 1, kRetired = 2 };
  struct Range {
    uint32_t offset;
    uint32_t bytes;
  };
  struct alignas(64) Slot {
    std::atomic<uint32_t> state{kFree};
    uint32_t committed = 0;  // bytes from the slot's start; only its taker changes it
    uint32_t size = 0;       // bytes handed out
    uint32_t ranges = 0;     // kMaxRanges + 1: the whole block
    Range range[kMaxRanges] = {};
  };

  char* Region() noexcept;
  Slot* SlotOf(const void* block) noexcept;

  std::atomic<char*> region_{nullptr};
  std::atomic<bool> released_{false};
  Slot slots_[kSlots];
};

}  // namespace vex
