#include "support/size_class_heap.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using vex::SizeClassHeap;

TEST(SizeClassHeap, EveryRequestGetsTheSmallestSizeThatHoldsIt) {
  size_t lastIndex = 0;
  for (size_t n = 1; n <= SizeClassHeap::kLargest; ++n) {
    const size_t i = SizeClassHeap::SizeIndex(n);
    const size_t size = SizeClassHeap::SizeOf(i);
    ASSERT_LT(i, SizeClassHeap::kSizes) << n;
    ASSERT_GE(size, n) << n;
    ASSERT_EQ(size % 16, 0u) << n;
    ASSERT_TRUE(i == 0 || SizeClassHeap::SizeOf(i - 1) < n) << n << " fits a smaller size";
    ASSERT_GE(i, lastIndex) << n;
    lastIndex = i;
  }
  EXPECT_EQ(lastIndex, SizeClassHeap::kSizes - 1);
  EXPECT_EQ(SizeClassHeap::SizeOf(SizeClassHeap::kSizes - 1), SizeClassHeap::kLargest);
  // No size wastes more than an eighth of what it serves, beyond the first steps of 16.
  for (size_t i = 16; i < SizeClassHeap::kSizes; ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(SizeClassHeap::SizeOf(i) - SizeClassHeap::SizeOf(i - 1), SizeClassHeap::SizeOf(i - 1) / 8);
  }
  // The texts a record most often holds, at the sizes they are served with: a 260-character path
  // and a 500-character command line with a text's 8-byte header and terminator.
  EXPECT_EQ(SizeClassHeap::SizeOf(SizeClassHeap::SizeIndex(530)), 576u);
  EXPECT_EQ(SizeClassHeap::SizeOf(SizeClassHeap::SizeIndex(1010)), 1024u);
}

struct Request {
  const char* name;
  size_t bytes;
  size_t align;
};

TEST(SizeClassHeap, BlocksAreDistinctAlignedAndWhole) {
  const Request cases[] = {
      {"empty", 0, 0},          {"one byte", 1, 0},           {"a short text", 40, 0},
      {"a path", 522, 0},       {"a command line", 1002, 0},  {"the largest size", SizeClassHeap::kLargest, 0},
      {"just above it", SizeClassHeap::kLargest + 1, 0},      {"a large block", 100000, 0},
      {"aligned to 64", 100, 64}, {"aligned to 4096", 24, 4096},
  };
  for (const Request& c : cases) {
    SCOPED_TRACE(c.name);
    SizeClassHeap heap;
    const size_t count = c.bytes > SizeClassHeap::kLargest || c.align ? 20 : 600;
    const size_t bytes = c.bytes ? c.bytes : 1;
    std::vector<unsigned char*> blocks;
    std::set<unsigned char*> seen;
    for (size_t i = 0; i < count; ++i) {
      auto* b = static_cast<unsigned char*>(heap.Allocate(c.bytes, c.align));
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % (c.align ? c.align : 16), 0u);
      EXPECT_TRUE(seen.insert(b).second) << "handed out twice";
      memset(b, static_cast<int>(i & 0xFF), bytes);
      blocks.push_back(b);
    }
    // No block overlaps another: each still holds its own pattern, first byte to last.
    for (size_t i = 0; i < count; ++i) {
      ASSERT_EQ(blocks[i][0], i & 0xFF);
      ASSERT_EQ(blocks[i][bytes / 2], i & 0xFF);
      ASSERT_EQ(blocks[i][bytes - 1], i & 0xFF);
    }
    for (unsigned char* b : blocks) heap.Free(b);
    heap.Free(nullptr);
    EXPECT_LE(heap.Chunks(), 1u) << "what is freed goes back, but one chunk of the size";
  }
}

TEST(SizeClassHeap, RequestsThatCannotBeMetGetNull) {
  const Request cases[] = {
      {"alignment not a power of two", 64, 48},
      {"alignment of a whole chunk", 64, SizeClassHeap::kChunkBytes},
      {"more than the address space", SIZE_MAX - 100, 0},
  };
  for (const Request& c : cases) {
    SCOPED_TRACE(c.name);
    SizeClassHeap heap;
    EXPECT_EQ(heap.Allocate(c.bytes, c.align), nullptr);
    EXPECT_EQ(heap.Chunks(), 0u);
  }
}

// Blocks of `bytes` a chunk holds, found by filling a heap until a second chunk appears.
size_t BlocksPerChunk(size_t bytes) {
  SizeClassHeap heap;
  std::vector<void*> taken;
  while (heap.Chunks() < 2) taken.push_back(heap.Allocate(bytes));
  for (void* b : taken) heap.Free(b);
  return taken.size() - 1;
}

// What the storms need of the heap, for each kind of block it serves in bulk: a pruned burst
// gives its chunks back, keeping one for the next burst; a long-lived block holds only its own
// chunk, however many were freed around it; freed room is used again before a new chunk.
TEST(SizeClassHeap, ChunksEmptiedByFreeingGoBackButOne) {
  constexpr size_t kChunks = 10;
  const Request kinds[] = {
      {"a tree record", 440, 0},
      {"a queued start", 296, 0},
      {"a command line", 1002, 0},
      {"the largest size", SizeClassHeap::kLargest, 0},
  };
  struct Case {
    const char* name;
    size_t keepEvery;  // 0: free everything; n: keep every n-th block
    size_t chunksAfter;
  };
  for (const Request& kind : kinds) {
    SCOPED_TRACE(kind.name);
    const size_t perChunk = BlocksPerChunk(kind.bytes);
    ASSERT_GT(perChunk, 2u);
    const Case cases[] = {
        {"whole burst freed", 0, 1},
        {"one long-lived block in the first chunk", 1000000, 2},  // its chunk and the spare
        {"a block kept in every chunk", perChunk, kChunks},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SizeClassHeap heap;
      std::vector<void*> blocks;
      for (size_t i = 0; i < kChunks * perChunk; ++i) blocks.push_back(heap.Allocate(kind.bytes));
      EXPECT_EQ(heap.Chunks(), kChunks);
      std::vector<void*> kept;
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (c.keepEvery && i % c.keepEvery == perChunk / 2) kept.push_back(blocks[i]);
        else heap.Free(blocks[i]);
      }
      EXPECT_EQ(heap.Chunks(), c.chunksAfter);
      std::vector<void*> again;
      for (size_t i = 0; i < perChunk - kept.size() % perChunk; ++i) again.push_back(heap.Allocate(kind.bytes));
      EXPECT_LE(heap.Chunks(), c.chunksAfter + 1);
      for (void* b : again) heap.Free(b);
      for (void* b : kept) heap.Free(b);
      EXPECT_EQ(heap.Chunks(), 1u);
    }
  }
}

// Empty chunks kept for the next burst stay few whatever the mix of sizes.
TEST(SizeClassHeap, FewEmptyChunksStayOverAllSizes) {
  SizeClassHeap heap;
  std::vector<void*> blocks;
  for (int round = 0; round < 3; ++round)
    for (size_t i = 0; i < SizeClassHeap::kSizes; ++i) blocks.push_back(heap.Allocate(SizeClassHeap::SizeOf(i)));
  EXPECT_EQ(heap.Chunks(), SizeClassHeap::kSizes);
  for (void* b : blocks) heap.Free(b);
  EXPECT_EQ(heap.Chunks(), SizeClassHeap::kSpareChunks);
  // A kept chunk serves its size again without a new one.
  void* again = heap.Allocate(SizeClassHeap::SizeOf(0));
  EXPECT_EQ(heap.Chunks(), SizeClassHeap::kSpareChunks);
  heap.Free(again);
}

TEST(SizeClassHeap, ReleaseGivesBackBlocksInUseAndTheHeapServesOn) {
  SizeClassHeap heap;
  for (size_t bytes : {size_t{24}, size_t{3000}, size_t{200000}}) ASSERT_NE(heap.Allocate(bytes), nullptr);
  EXPECT_EQ(heap.Chunks(), 3u);
  heap.Release();
  EXPECT_EQ(heap.Chunks(), 0u);
  void* b = heap.Allocate(24);
  ASSERT_NE(b, nullptr);
  memset(b, 1, 24);
  heap.Free(b);
  EXPECT_EQ(heap.Chunks(), 1u);
}

// Threads taking and giving back blocks of every size at once: no block is handed out twice
// (each thread's pattern survives), and once all is freed the chunks have gone back.
TEST(SizeClassHeap, ThreadsShareItAndEverythingComesBack) {
  SizeClassHeap heap;
  std::atomic<int> damaged{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      uint32_t state = 0x9E3779B9u ^ static_cast<uint32_t>(t * 7919 + 1);
      auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
      };
      struct Held {
        unsigned char* p;
        size_t bytes;
      };
      std::vector<Held> held;
      const unsigned char mark = static_cast<unsigned char>(t + 1);
      for (int i = 0; i < 20000; ++i) {
        if (held.size() < 300 && next() % 3 != 0) {
          const size_t bytes = next() % 8 == 0 ? 16384 + next() % 50000 : 1 + next() % 2000;
          auto* p = static_cast<unsigned char*>(heap.Allocate(bytes));
          if (!p) {
            ++failed;
            continue;
          }
          memset(p, mark, bytes);
          held.push_back({p, bytes});
        } else if (!held.empty()) {
          const size_t k = next() % held.size();
          if (held[k].p[0] != mark || held[k].p[held[k].bytes - 1] != mark) ++damaged;
          heap.Free(held[k].p);
          held[k] = held.back();
          held.pop_back();
        }
      }
      for (const Held& h : held) heap.Free(h.p);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(damaged.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(heap.Chunks(), SizeClassHeap::kSpareChunks);
}

}  // namespace
