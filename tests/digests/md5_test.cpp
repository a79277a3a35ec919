/*
 * Checks the MD5 context and its one-call text form against known digests, against each other, and
 * where the byte counter outgrows 32 bits. The chunked test takes the one-call result as its
 * reference, so it leans on the known digests for correctness. A context goes through init(), then
 * its updates, then a finishing step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "digests/md5.h"

namespace {

// Finishes a copy, so the const context handed in keeps its running state.
std::string Digest(const Md5Context& finished_copy_source) {
  Md5Context ctx = finished_copy_source;
  uint8_t digest[16];
  ctx.final(digest);
  return Md5DigestText(digest);
}

struct Vector {
  const char* message;
  const char* digest;
};

// The test suite of RFC 1321, appendix A.5.
const Vector kRfc1321Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5, Rfc1321Suite) {
  for (const Vector& v : kRfc1321Suite) {
    SCOPED_TRACE(v.message);
    const std::string message(v.message);
    EXPECT_EQ(Md5TextOf(message.data(), static_cast<uint32_t>(message.size())), v.digest);
  }
}

// Lengths around the padding boundaries (55, 56, 63, 64 ...) stress the two padding rules.
TEST(Md5, StreamingInAnyChunksEqualsOneUpdate) {
  std::string data(3000, '\0');
  // The product alone repeats every 256 bytes; mixing in i >> 3 stretches that to 2048.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) ^ (i >> 3));
  const size_t lengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 3000};
  const size_t chunks[] = {1, 3, 7, 13, 63, 64, 65, 200};
  for (size_t length : lengths) {
    const std::string whole = Md5TextOf(data.data(), static_cast<uint32_t>(length));
    for (size_t chunk : chunks) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", chunk " << chunk);
      Md5Context ctx;
      ctx.init();
      // Alternate the chunk with a zero-length update and a chunk one byte longer.
      size_t done = 0;
      // With chunk 63 the parts run 63, 64, 63 and so on, so block ends fall at shifting places.
      // Length 0 skips the loop and finishes straight after init().
      for (int turn = 0; done < length; ++turn) {
        const size_t part = std::min(length - done, chunk + (turn % 2));
        ctx.update(data.data() + done, static_cast<uint32_t>(part));
        ctx.update(data.data() + done, 0);
        done += part;
      }
      EXPECT_EQ(Digest(ctx), whole);
    }
  }
}

TEST(Md5, ByteCountCarriesIntoTheHighWord) {
  Md5Context ctx;
  ctx.init();
  ctx.count[0] = 0xFFFFFFC0u;  // as if 4 GiB less one block had been hashed
  const std::string block(64, 'x');
  // 0xFFFFFFC0 + 64 is 2^32: the low word wraps to 0 and 1 carries into the high word.
  ctx.update(block.data(), 64);
  EXPECT_EQ(ctx.count[0], 0u);
  EXPECT_EQ(ctx.count[1], 1u);
}

}  // namespace
