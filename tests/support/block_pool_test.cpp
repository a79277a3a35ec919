#include "support/block_pool.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

namespace {

using vex::BlockPool;

// Blocks per chunk for a block size, found by filling a pool until a second chunk appears.
size_t PerChunk(size_t blockSize) {
  BlockPool pool(blockSize);
  std::vector<void*> taken;
  while (pool.Chunks() < 2) taken.push_back(pool.Allocate());
  for (void* b : taken) pool.Free(b);
  return taken.size() - 1;
}

TEST(BlockPool, BlocksAreDistinctAlignedAndWholeAcrossChunks) {
  BlockPool pool(440);
  std::vector<char*> blocks;
  std::set<char*> seen;
  for (int i = 0; i < 1000; ++i) {
    char* b = static_cast<char*>(pool.Allocate());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
    EXPECT_TRUE(seen.insert(b).second) << "handed out twice";
    memset(b, i & 0xFF, 440);
    blocks.push_back(b);
  }
  // No block overlaps another: each still holds its own pattern.
  for (int i = 0; i < 1000; ++i)
    for (int k = 0; k < 440; k += 61) ASSERT_EQ(static_cast<unsigned char>(blocks[i][k]), i & 0xFF);
  for (char* b : blocks) pool.Free(b);
  pool.Free(nullptr);
}

// A pruned burst gives its chunks back, keeping one for the next burst; a long-lived block
// holds only its own chunk.
TEST(BlockPool, ChunksEmptiedByFreeingGoBackButOne) {
  const size_t perChunk = PerChunk(440);
  ASSERT_GT(perChunk, 100u);
  struct Case {
    const char* name;
    size_t keepEvery;  // 0: free everything; n: keep every n-th block
    size_t chunksAfter;
  };
  const Case cases[] = {
      {"whole burst freed", 0, 1},
      {"one long-lived block in the first chunk", 100000, 2},  // its chunk and the spare
      {"a block kept in every chunk", perChunk, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockPool pool(440);
    std::vector<void*> blocks;
    for (size_t i = 0; i < 5 * perChunk; ++i) blocks.push_back(pool.Allocate());
    EXPECT_EQ(pool.Chunks(), 5u);
    std::vector<void*> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const bool keep = c.keepEvery && (i % c.keepEvery == perChunk / 2);
      if (keep) kept.push_back(blocks[i]);
      else pool.Free(blocks[i]);
    }
    EXPECT_EQ(pool.Chunks(), c.chunksAfter);
    // Freed room is used again before any new chunk is taken.
    std::vector<void*> again;
    for (size_t i = 0; i < perChunk - kept.size() % perChunk; ++i) again.push_back(pool.Allocate());
    EXPECT_LE(pool.Chunks(), c.chunksAfter + 1);
    for (void* b : again) pool.Free(b);
    for (void* b : kept) pool.Free(b);
    EXPECT_EQ(pool.Chunks(), 1u);
  }
}

}  // namespace
