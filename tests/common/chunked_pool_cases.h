// Cases every pool of chunks from the system must pass, whatever its block sizes.
#pragma once

#include <gtest/gtest.h>

#include <stddef.h>

#include <vector>

namespace vex_test {

// Blocks a chunk holds, found by filling a pool until a second chunk appears. `take(pool)`
// takes one block of the size in question.
template <typename Pool, typename Take>
size_t BlocksPerChunk(Take take) {
  Pool pool;
  std::vector<void*> taken;
  while (pool.Chunks() < 2) taken.push_back(take(pool));
  for (void* b : taken) pool.Free(b);
  return taken.size() - 1;
}

// A pruned burst of `chunks` chunks gives them back, keeping one for the next burst; a
// long-lived block holds only its own chunk, however many were freed around it. A chunk must
// hold more than `fewestPerChunk` blocks.
template <typename Pool, typename Take>
void ExpectEmptiedChunksGoBackButOne(size_t chunks, size_t fewestPerChunk, Take take) {
  const size_t perChunk = BlocksPerChunk<Pool>(take);
  ASSERT_GT(perChunk, fewestPerChunk);
  struct Case {
    const char* name;
    size_t keepEvery;  // 0: free everything; n: keep every n-th block
    size_t chunksAfter;
  };
  const Case cases[] = {
      {"whole burst freed", 0, 1},
      {"one long-lived block in the first chunk", 1000000, 2},  // its chunk and the spare
      {"a block kept in every chunk", perChunk, chunks},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool;
    std::vector<void*> blocks;
    for (size_t i = 0; i < chunks * perChunk; ++i) blocks.push_back(take(pool));
    EXPECT_EQ(pool.Chunks(), chunks);
    std::vector<void*> kept;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (c.keepEvery && i % c.keepEvery == perChunk / 2) kept.push_back(blocks[i]);
      else pool.Free(blocks[i]);
    }
    EXPECT_EQ(pool.Chunks(), c.chunksAfter);
    // Freed room is used again before any new chunk is taken.
    std::vector<void*> again;
    for (size_t i = 0; i < perChunk - kept.size() % perChunk; ++i) again.push_back(take(pool));
    EXPECT_LE(pool.Chunks(), c.chunksAfter + 1);
    for (void* b : again) pool.Free(b);
    for (void* b : kept) pool.Free(b);
    EXPECT_EQ(pool.Chunks(), 1u);
  }
}

}  // namespace vex_test
