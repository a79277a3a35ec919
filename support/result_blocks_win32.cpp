#include "support/result_blocks.h"

#include <windows.h>

#include <string.h>

#include "support/module_detach.h"

namespace vex {
namespace {

constexpr size_t kPage = 4096;
constexpr size_t kRegionBytes = ResultBlocks::kSlots * ResultBlocks::kSlotBytes;

size_t RoundToPages(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

}  // namespace

ResultBlocks::~ResultBlocks() {
  // At process exit other threads stopped wherever they stood; the memory goes with the process.
  if (!ProcessExiting()) Release();
}

char* ResultBlocks::Region() noexcept {
  char* region = region_.load(std::memory_order_acquire);
  if (region) return region;
  // Address space only: a slot commits its pages when a block first needs them.
  char* fresh = static_cast<char*>(::VirtualAlloc(nullptr, kRegionBytes, MEM_RESERVE, PAGE_NOACCESS));
  if (!fresh) return nullptr;
  if (region_.compare_exchange_strong(region, fresh, std::memory_order_acq_rel)) return fresh;
  ::VirtualFree(fresh, 0, MEM_RELEASE);
  return region;
}

void* ResultBlocks::Take(size_t bytes, size_t firstSlot) noexcept {
  if (bytes == 0 || bytes > kSlotBytes || released_.load(std::memory_order_acquire)) return nullptr;
  char* region = Region();
  if (!region) return nullptr;
  for (size_t k = 0; k < kSlots; ++k) {
    const size_t index = (firstSlot + k) % kSlots;
    Slot& s = slots_[index];
    uint32_t expected = kFree;
    if (s.state.load(std::memory_order_relaxed) != kFree ||
        !s.state.compare_exchange_strong(expected, kOut, std::memory_order_acquire))
      continue;
    char* block = region + index * kSlotBytes;
    if (bytes > s.committed) {
      // Pages committed afresh are zero; those committed before were cleared at their return.
      const size_t want = RoundToPages(bytes);
      if (!::VirtualAlloc(block + s.committed, want - s.committed, MEM_COMMIT, PAGE_READWRITE)) {
        s.state.store(kFree, std::memory_order_release);
        return nullptr;
      }
      s.committed = static_cast<uint32_t>(want);
    }
    s.size = static_cast<uint32_t>(bytes);
    s.ranges = 0;
    return block;
  }
  return nullptr;
}

ResultBlocks::Slot* ResultBlocks::SlotOf(const void* block) noexcept {
  char* region = region_.load(std::memory_order_acquire);
  if (!region || !Owns(block)) return nullptr;
  const size_t offset = static_cast<size_t>(static_cast<const char*>(block) - region);
  if (offset % kSlotBytes != 0) return nullptr;
  return &slots_[offset / kSlotBytes];
}

void ResultBlocks::Wrote(void* block, const void* at, size_t bytes) noexcept {
  Slot* s = SlotOf(block);
  if (!s || bytes == 0) return;
  if (s->ranges > kMaxRanges) return;
  const size_t start = static_cast<size_t>(static_cast<const char*>(at) - static_cast<const char*>(block));
  if (start >= s->size || bytes > s->size - start) {
    s->ranges = kMaxRanges + 1;  // outside what was handed out: clear it all
    return;
  }
  if (s->ranges > 0) {
    Range& last = s->range[s->ranges - 1];
    if (start >= last.offset && start <= last.offset + last.bytes) {
      const size_t end = start + bytes;
      if (end > last.offset + last.bytes) last.bytes = static_cast<uint32_t>(end - last.offset);
      return;
    }
  }
  if (s->ranges == kMaxRanges) {
    s->ranges = kMaxRanges + 1;
    return;
  }
  s->range[s->ranges++] = Range{static_cast<uint32_t>(start), static_cast<uint32_t>(bytes)};
}

bool ResultBlocks::Owns(const void* p) const noexcept {
  const char* region = region_.load(std::memory_order_acquire);
  if (!region) return false;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p), base = reinterpret_cast<uintptr_t>(region);
  return a >= base && a - base < kRegionBytes;
}

void ResultBlocks::Give(void* block) noexcept {
  Slot* s = SlotOf(block);
  if (!s || s->state.load(std::memory_order_acquire) != kOut) return;
  char* bytes = static_cast<char*>(block);
  if (s->ranges > kMaxRanges) {
    memset(bytes, 0, s->size);
  } else {
    for (uint32_t i = 0; i < s->ranges; ++i) memset(bytes + s->range[i].offset, 0, s->range[i].bytes);
  }
  s->ranges = 0;
  s->size = 0;
  if (released_.load(std::memory_order_acquire)) {
    ::VirtualFree(block, kSlotBytes, MEM_DECOMMIT);
    s->committed = 0;
    s->state.store(kRetired, std::memory_order_release);
    return;
  }
  s->state.store(kFree, std::memory_order_release);
}

void ResultBlocks::Release() noexcept {
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  char* region = region_.load(std::memory_order_acquire);
  if (!region) return;
  size_t out = 0;
  for (size_t i = 0; i < kSlots; ++i) {
    Slot& s = slots_[i];
    uint32_t expected = kFree;
    if (!s.state.compare_exchange_strong(expected, kRetired, std::memory_order_acq_rel)) {
      if (expected == kOut) ++out;
      continue;
    }
    s.committed = 0;
  }
  if (out == 0) {
    ::VirtualFree(region, 0, MEM_RELEASE);
    region_.store(nullptr, std::memory_order_release);
    return;
  }
  // The blocks still out stay readable; the reservation around them stays with them.
  for (size_t i = 0; i < kSlots; ++i)
    if (slots_[i].state.load(std::memory_order_acquire) == kRetired)
      ::VirtualFree(region + i * kSlotBytes, kSlotBytes, MEM_DECOMMIT);
}

size_t ResultBlocks::SizeOf(const void* block) noexcept {
  Slot* s = SlotOf(block);
  return s && s->state.load(std::memory_order_acquire) == kOut ? s->size : 0;
}

size_t ResultBlocks::CommittedBytes() const noexcept {
  const char* region = region_.load(std::memory_order_acquire);
  if (!region) return 0;
  size_t committed = 0;
  for (size_t at = 0; at < kRegionBytes;) {
    MEMORY_BASIC_INFORMATION info;
    if (!::VirtualQuery(region + at, &info, sizeof(info))) break;
    if (info.State == MEM_COMMIT) committed += info.RegionSize;
    at += info.RegionSize;
  }
  return committed;
}

size_t ResultBlocks::BlocksOut() const noexcept {
  size_t out = 0;
  for (const Slot& s : slots_) out += s.state.load(std::memory_order_acquire) == kOut;
  return out;
}

}  // namespace vex
