#include "support/result_blocks.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

using vex::ResultBlocks;

bool AllZero(const void* p, size_t bytes) {
  const unsigned char* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < bytes; ++i)
    if (b[i]) return false;
  return true;
}

// Writes a pattern into [offset, offset + bytes) and notes it.
void Scribble(ResultBlocks& blocks, void* block, size_t offset, size_t bytes) {
  char* at = static_cast<char*>(block) + offset;
  std::memset(at, 0xA5, bytes);
  blocks.Wrote(block, at, bytes);
}

// Whatever the pattern of noted writes, the slot comes back all zero for its next taker, who
// asks for the whole slot.
TEST(ResultBlocks, ABlockGivenBackIsZeroForItsNextTaker) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<std::pair<size_t, size_t>> writes;  // offset, bytes
  };
  std::vector<std::pair<size_t, size_t>> scattered, touching, unordered;
  for (size_t i = 0; i < ResultBlocks::kMaxRanges + 5; ++i) scattered.push_back({i * 2500 + 17, 100});
  for (size_t i = 0; i < 100; ++i) touching.push_back({i * 64, 64 + (i % 3)});
  for (size_t i = 0; i < 10; ++i) unordered.push_back({(9 - i) * 5000, 40});
  const Case cases[] = {
      {"the whole block", 98568, {{0, 98568}}},
      {"one range at the end", 14000, {{13990, 10}}},
      {"more separate ranges than kept", 120000, scattered},
      {"ranges that touch or overlap", 7000, touching},
      {"ranges out of order", 50000, unordered},
      {"a range past the size asked for", 5000, {{10, 10}, {4990, 4000}}},
      {"the largest block", ResultBlocks::kSlotBytes, {{0, 8}, {ResultBlocks::kSlotBytes - 8, 8}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResultBlocks blocks;
    void* block = blocks.Take(c.size, 3);
    ASSERT_NE(block, nullptr);
    ASSERT_TRUE(AllZero(block, c.size));
    for (const auto& w : c.writes) {
      // A range past the size handed out still lies inside the slot's committed pages only
      // when the slot is big enough; write only within the slot.
      const size_t bytes = std::min(w.second, ResultBlocks::kSlotBytes - w.first);
      if (w.first + bytes <= c.size) Scribble(blocks, block, w.first, bytes);
      else blocks.Wrote(block, static_cast<char*>(block) + w.first, bytes);
    }
    blocks.Give(block);
    EXPECT_EQ(blocks.BlocksOut(), 0u);
    void* again = blocks.Take(ResultBlocks::kSlotBytes, 3);
    ASSERT_EQ(again, block);
    EXPECT_TRUE(AllZero(again, ResultBlocks::kSlotBytes));
    blocks.Give(again);
  }
}

// A block taken on one thread and given back on another goes back to its slot, cleared, and
// the slot serves again.
TEST(ResultBlocks, GivenBackOnAnotherThread) {
  ResultBlocks blocks;
  std::vector<void*> taken;
  for (int i = 0; i < 4; ++i) {
    void* b = blocks.Take(20000, 0);
    ASSERT_NE(b, nullptr);
    Scribble(blocks, b, 100, 5000);
    taken.push_back(b);
  }
  EXPECT_EQ(blocks.BlocksOut(), 4u);
  std::thread([&] {
    for (void* b : taken) blocks.Give(b);
  }).join();
  EXPECT_EQ(blocks.BlocksOut(), 0u);
  for (size_t i = 0; i < taken.size(); ++i) {
    void* again = blocks.Take(20000, 0);
    EXPECT_NE(std::find(taken.begin(), taken.end(), again), taken.end());
    EXPECT_TRUE(AllZero(again, 20000));
  }
}

// A block never given back keeps its slot; once every slot is out Take says no, and the memory
// held never passes the bound, however many blocks are asked for.
TEST(ResultBlocks, BlocksNeverGivenBackKeepTheMemoryBounded) {
  ResultBlocks blocks;
  std::vector<void*> taken;
  for (size_t i = 0; i < ResultBlocks::kSlots + 10; ++i)
    if (void* b = blocks.Take(98568, i * 7)) taken.push_back(b);
  EXPECT_EQ(taken.size(), ResultBlocks::kSlots);
  EXPECT_EQ(blocks.BlocksOut(), ResultBlocks::kSlots);
  EXPECT_LE(blocks.CommittedBytes(), ResultBlocks::kSlots * ResultBlocks::kSlotBytes);
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end()) << "a slot handed out twice";
  EXPECT_EQ(blocks.Take(100, 0), nullptr);
  blocks.Give(taken[5]);
  EXPECT_EQ(blocks.Take(100, 0), taken[5]);
}

TEST(ResultBlocks, RequestsThatDoNotFitASlotAreRefused) {
  ResultBlocks blocks;
  EXPECT_EQ(blocks.Take(ResultBlocks::kSlotBytes + 1, 0), nullptr);
  EXPECT_EQ(blocks.Take(0, 0), nullptr);
  EXPECT_EQ(blocks.BlocksOut(), 0u);
}

// What is not a block out of the cache is left alone: a pointer into a block, a second return
// of one, an address outside the region.
TEST(ResultBlocks, AddressesThatAreNotABlockOutAreIgnored) {
  ResultBlocks blocks;
  void* held = blocks.Take(30000, 1);
  void* other = blocks.Take(30000, 1);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(other, nullptr);
  Scribble(blocks, held, 0, 30000);
  char outside[16];
  EXPECT_FALSE(blocks.Owns(outside));
  EXPECT_TRUE(blocks.Owns(static_cast<char*>(held) + 8));
  blocks.Give(static_cast<char*>(held) + 8);
  blocks.Give(outside);
  EXPECT_EQ(blocks.BlocksOut(), 2u);
  EXPECT_EQ(static_cast<unsigned char*>(held)[29999], 0xA5);
  blocks.Give(other);
  blocks.Give(other);
  EXPECT_EQ(blocks.BlocksOut(), 1u);
  blocks.Give(held);
  EXPECT_EQ(blocks.BlocksOut(), 0u);
}

// At unload: free slots give their memory back, blocks the host still holds stay readable and
// unchanged, nothing more is handed out, and a block given back late loses its memory too.
TEST(ResultBlocks, ReleaseWithBlocksOutstanding) {
  ResultBlocks blocks;
  void* held = blocks.Take(98568, 0);
  void* returned = blocks.Take(98568, 0);
  ASSERT_NE(held, nullptr);
  ASSERT_NE(returned, nullptr);
  Scribble(blocks, held, 0, 98568);
  blocks.Give(returned);
  blocks.Release();
  EXPECT_EQ(blocks.Take(100, 0), nullptr);
  const size_t pages = (98568 + 4095) / 4096 * 4096;
  EXPECT_EQ(blocks.CommittedBytes(), pages);
  const unsigned char* p = static_cast<const unsigned char*>(held);
  for (size_t i = 0; i < 98568; i += 997) ASSERT_EQ(p[i], 0xA5) << i;
  MEMORY_BASIC_INFORMATION info;
  ASSERT_NE(VirtualQuery(returned, &info, sizeof(info)), 0u);
  EXPECT_NE(info.State, static_cast<DWORD>(MEM_COMMIT));
  blocks.Give(held);
  EXPECT_EQ(blocks.CommittedBytes(), 0u);
}

TEST(ResultBlocks, ReleaseWithNothingOutGivesBackTheRegion) {
  ResultBlocks blocks;
  void* b = blocks.Take(5000, 0);
  ASSERT_NE(b, nullptr);
  blocks.Give(b);
  EXPECT_GT(blocks.CommittedBytes(), 0u);
  blocks.Release();
  EXPECT_FALSE(blocks.Owns(b));
  MEMORY_BASIC_INFORMATION info;
  ASSERT_NE(VirtualQuery(b, &info, sizeof(info)), 0u);
  EXPECT_EQ(info.State, static_cast<DWORD>(MEM_FREE));
}

// Threads that take, write and give back at random, also each other's blocks: every block is
// zero when it is handed out and no two threads ever hold the same slot.
TEST(ResultBlocks, ThreadsTakingAndGivingAtOnce) {
  ResultBlocks blocks;
  constexpr int kThreads = 8;
  std::atomic<int> dirty{0}, shared{0};
  std::vector<std::atomic<void*>> mailbox(kThreads);
  for (auto& m : mailbox) m = nullptr;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 1));
      for (int i = 0; i < 3000; ++i) {
        const size_t size = 1 + rng() % ResultBlocks::kSlotBytes;
        unsigned char* b = static_cast<unsigned char*>(blocks.Take(size, rng()));
        if (!b) continue;
        const size_t probe[] = {0, size / 2, size - 1};
        for (size_t at : probe) dirty += b[at] != 0;
        // Marked with the thread's own number: another holder would overwrite it.
        const size_t at = rng() % size, bytes = std::min<size_t>(size - at, 1 + rng() % 300);
        std::memset(b + at, t + 1, bytes);
        blocks.Wrote(b, b + at, bytes);
        std::this_thread::yield();
        for (size_t k = 0; k < bytes; ++k) shared += b[at + k] != t + 1;
        // Every other block goes to the next thread to give back.
        if (i % 2) {
          if (void* previous = mailbox[(t + 1) % kThreads].exchange(b)) blocks.Give(previous);
        } else {
          blocks.Give(b);
        }
        if (void* mine = mailbox[t].exchange(nullptr)) blocks.Give(mine);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& m : mailbox)
    if (void* b = m.exchange(nullptr)) blocks.Give(b);
  EXPECT_EQ(dirty.load(), 0);
  EXPECT_EQ(shared.load(), 0);
  EXPECT_EQ(blocks.BlocksOut(), 0u);
  void* whole = blocks.Take(ResultBlocks::kSlotBytes, 0);
  ASSERT_NE(whole, nullptr);
  EXPECT_TRUE(AllZero(whole, ResultBlocks::kSlotBytes));
}

}  // namespace
