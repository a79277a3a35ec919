#include "support/block_pool.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "common/chunked_pool_cases.h"

namespace {

using vex::BlockPool;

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
  struct Pool440 : BlockPool {
    Pool440() : BlockPool(440) {}
  };
  vex_test::ExpectEmptiedChunksGoBackButOne<Pool440>(5, 100, [](Pool440& pool) { return pool.Allocate(); });
}

}  // namespace
