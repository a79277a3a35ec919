/*
 * Computes MD5 over input that may arrive in pieces of any size. A context is started by init,
 * takes any number of updates and is closed by final, which pads through update itself and so
 * changes the context. update passes whole 64-byte blocks to Transform and keeps the remainder in
 * buffer, where the low six bits of count[0] say how many bytes are waiting. The text helpers turn
 * a finished digest into hexadecimal.
 */
#include "digests/md5.h"

#include <string.h>

namespace {

// n must stay within 1 to 31, since shifting a 32-bit value by 32 is undefined; the steps below
// use 4 to 23.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Builds the word byte by byte, so p needs no alignment and the host's byte order does not matter:
// 01 02 03 04 gives 0x04030201.
inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// The round steps are arranged so that the chain through b, the word computed last, is as
// short as possible: everything that does not need b (a, the message word, the constant, and
// for G the term c & ~d) is summed first, and the barrier keeps the compiler from
// reassociating that sum back onto the chain.
#if defined(__GNUC__)
#define VEX_MD5_SETTLE(x) __asm__("" : "+r"(x))
#else
#define VEX_MD5_SETTLE(x) (void)0
#endif
// The round function comes in two parts, early without b and late with it. Addition of uint32_t
// wraps modulo 2^32, so the order of summing cannot change the result.
#define VEX_MD5_STEP(a, b, early, late, m, s, k) \
  {                                              \
    uint32_t t = (a) + (m) + (k) + (early);      \
    VEX_MD5_SETTLE(t);                           \
    a = Rotl(t + (late), s) + (b);               \
  }
// Takes the bit of c where b has a 1 and the bit of d where b has a 0: the same value as (b & c) |
// (~b & d) with one operation fewer.
#define VEX_MD5_F(a, b, c, d, m, s, k) VEX_MD5_STEP(a, b, 0u, (d) ^ ((b) & ((c) ^ (d))), m, s, k)
// One part is masked by ~d and the other by d, so they never share a set bit and adding them
// equals OR. That is what allows them to be summed separately.
#define VEX_MD5_G(a, b, c, d, m, s, k) VEX_MD5_STEP(a, b, (c) & ~(d), (b) & (d), m, s, k)
#define VEX_MD5_H(a, b, c, d, m, s, k) VEX_MD5_STEP(a, b, 0u, (b) ^ ((c) ^ (d)), m, s, k)
#define VEX_MD5_I(a, b, c, d, m, s, k) VEX_MD5_STEP(a, b, 0u, (c) ^ ((b) | ~(d)), m, s, k)

// Mixes one 64-byte block into state. Instead of moving the four words after each step, the calls
// rotate their arguments, so every four steps replace each word once. The order of the steps is
// therefore part of the algorithm.
void Transform(uint32_t state[4], const uint8_t* block) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  // Working copies: the incoming state must survive the 64 steps because it is added back at the
  // end.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

  VEX_MD5_F(a, b, c, d, x[0], 7, 0xd76aa478)
  VEX_MD5_F(d, a, b, c, x[1], 12, 0xe8c7b756)
  VEX_MD5_F(c, d, a, b, x[2], 17, 0x242070db)
  VEX_MD5_F(b, c, d, a, x[3], 22, 0xc1bdceee)
  VEX_MD5_F(a, b, c, d, x[4], 7, 0xf57c0faf)
  VEX_MD5_F(d, a, b, c, x[5], 12, 0x4787c62a)
  VEX_MD5_F(c, d, a, b, x[6], 17, 0xa8304613)
  VEX_MD5_F(b, c, d, a, x[7], 22, 0xfd469501)
  VEX_MD5_F(a, b, c, d, x[8], 7, 0x698098d8)
  VEX_MD5_F(d, a, b, c, x[9], 12, 0x8b44f7af)
  VEX_MD5_F(c, d, a, b, x[10], 17, 0xffff5bb1)
  VEX_MD5_F(b, c, d, a, x[11], 22, 0x895cd7be)
  VEX_MD5_F(a, b, c, d, x[12], 7, 0x6b901122)
  VEX_MD5_F(d, a, b, c, x[13], 12, 0xfd987193)
  VEX_MD5_F(c, d, a, b, x[14], 17, 0xa679438e)
  VEX_MD5_F(b, c, d, a, x[15], 22, 0x49b40821)

  VEX_MD5_G(a, b, c, d, x[1], 5, 0xf61e2562)
  VEX_MD5_G(d, a, b, c, x[6], 9, 0xc040b340)
  VEX_MD5_G(c, d, a, b, x[11], 14, 0x265e5a51)
  VEX_MD5_G(b, c, d, a, x[0], 20, 0xe9b6c7aa)
  VEX_MD5_G(a, b, c, d, x[5], 5, 0xd62f105d)
  VEX_MD5_G(d, a, b, c, x[10], 9, 0x02441453)
  VEX_MD5_G(c, d, a, b, x[15], 14, 0xd8a1e681)
  VEX_MD5_G(b, c, d, a, x[4], 20, 0xe7d3fbc8)
  VEX_MD5_G(a, b, c, d, x[9], 5, 0x21e1cde6)
  VEX_MD5_G(d, a, b, c, x[14], 9, 0xc33707d6)
  VEX_MD5_G(c, d, a, b, x[3], 14, 0xf4d50d87)
  VEX_MD5_G(b, c, d, a, x[8], 20, 0x455a14ed)
  VEX_MD5_G(a, b, c, d, x[13], 5, 0xa9e3e905)
  VEX_MD5_G(d, a, b, c, x[2], 9, 0xfcefa3f8)
  VEX_MD5_G(c, d, a, b, x[7], 14, 0x676f02d9)
  VEX_MD5_G(b, c, d, a, x[12], 20, 0x8d2a4c8a)

  VEX_MD5_H(a, b, c, d, x[5], 4, 0xfffa3942)
  VEX_MD5_H(d, a, b, c, x[8], 11, 0x8771f681)
  VEX_MD5_H(c, d, a, b, x[11], 16, 0x6d9d6122)
  VEX_MD5_H(b, c, d, a, x[14], 23, 0xfde5380c)
  VEX_MD5_H(a, b, c, d, x[1], 4, 0xa4beea44)
  VEX_MD5_H(d, a, b, c, x[4], 11, 0x4bdecfa9)
  VEX_MD5_H(c, d, a, b, x[7], 16, 0xf6bb4b60)
  VEX_MD5_H(b, c, d, a, x[10], 23, 0xbebfbc70)
  VEX_MD5_H(a, b, c, d, x[13], 4, 0x289b7ec6)
  VEX_MD5_H(d, a, b, c, x[0], 11, 0xeaa127fa)
  VEX_MD5_H(c, d, a, b, x[3], 16, 0xd4ef3085)
  VEX_MD5_H(b, c, d, a, x[6], 23, 0x04881d05)
  VEX_MD5_H(a, b, c, d, x[9], 4, 0xd9d4d039)
  VEX_MD5_H(d, a, b, c, x[12], 11, 0xe6db99e5)
  VEX_MD5_H(c, d, a, b, x[15], 16, 0x1fa27cf8)
  VEX_MD5_H(b, c, d, a, x[2], 23, 0xc4ac5665)

  VEX_MD5_I(a, b, c, d, x[0], 6, 0xf4292244)
  VEX_MD5_I(d, a, b, c, x[7], 10, 0x432aff97)
  VEX_MD5_I(c, d, a, b, x[14], 15, 0xab9423a7)
  VEX_MD5_I(b, c, d, a, x[5], 21, 0xfc93a039)
  VEX_MD5_I(a, b, c, d, x[12], 6, 0x655b59c3)
  VEX_MD5_I(d, a, b, c, x[3], 10, 0x8f0ccc92)
  VEX_MD5_I(c, d, a, b, x[10], 15, 0xffeff47d)
  VEX_MD5_I(b, c, d, a, x[1], 21, 0x85845dd1)
  VEX_MD5_I(a, b, c, d, x[8], 6, 0x6fa87e4f)
  VEX_MD5_I(d, a, b, c, x[15], 10, 0xfe2ce6e0)
  VEX_MD5_I(c, d, a, b, x[6], 15, 0xa3014314)
  VEX_MD5_I(b, c, d, a, x[13], 21, 0x4e0811a1)
  VEX_MD5_I(a, b, c, d, x[4], 6, 0xf7537e82)
  VEX_MD5_I(d, a, b, c, x[11], 10, 0xbd3af235)
  VEX_MD5_I(c, d, a, b, x[2], 15, 0x2ad7d2bb)
  VEX_MD5_I(b, c, d, a, x[9], 21, 0xeb86d391)

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

#undef VEX_MD5_F
#undef VEX_MD5_G
#undef VEX_MD5_H
#undef VEX_MD5_I
#undef VEX_MD5_STEP
#undef VEX_MD5_SETTLE

}  // namespace

// Also readies a context for reuse after final. buffer needs no clearing, because a zero count
// means none of its bytes are pending.
void Md5Context::init() noexcept {
  count[0] = count[1] = 0;
  state[0] = 0x67452301;
  state[1] = 0xefcdab89;
  state[2] = 0x98badcfe;
  state[3] = 0x10325476;
}

void Md5Context::update(const void* data, uint32_t size) noexcept {
  if (size == 0) return;
  const uint8_t* in = static_cast<const uint8_t*>(data);
  // Taken before count moves: the number of bytes already waiting in buffer.
  uint32_t index = count[0] & 63;
  count[0] += size;
  // A sum smaller than what was added has wrapped: 0xFFFFFFF0 + 0x20 leaves 0x10, so the high word
  // takes the carry.
  if (count[0] < size) ++count[1];

  uint32_t i = 0;
  const uint32_t room = 64 - index;
  if (size >= room) {
    // A partly filled block has to be completed first to keep the bytes in order: with 10 waiting,
    // 54 come from the input. With none waiting, blocks are hashed straight from the input without
    // a copy.
    if (index != 0) {
      memcpy(buffer + index, in, room);
      Transform(state, buffer);
      i = room;
      index = 0;
    }
    for (; size - i >= 64; i += 64) Transform(state, in + i);
  }
  // What is left is too short to complete a block, so it fits in buffer behind index.
  if (i < size) memcpy(buffer + index, in + i, size - i);
}

void Md5Context::final(uint8_t digest[16]) noexcept {
  static const uint8_t kPadding[64] = {0x80};
  uint8_t bits[8];
  // The length has to be encoded before padding, because update would count the padding bytes too.
  StoreLe32(bits, count[0] << 3);
  StoreLe32(bits + 4, (count[1] << 3) | (count[0] >> 29));
  const uint32_t r = count[0] & 63;
  // Pads to 56 bytes past a block boundary, leaving 8 for the length. At least one byte is added:
  // r = 3 takes 53, and r = 56 takes 64, which is all that kPadding holds.
  update(kPadding, r < 56 ? 56 - r : 120 - r);
  update(bits, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(digest + 4 * i, state[i]);
}

std::string Md5DigestText(const uint8_t digest[16]) {
  static const char kHex[] = "0123456789abcdef";
  std::string text(32, '0');
  for (int i = 0; i < 16; ++i) {
    // High nibble first, so 0x4f becomes "4f".
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 15];
  }
  return text;
}

std::string Md5TextOf(const void* data, uint32_t size) {
  Md5Context ctx;
  ctx.init();
  ctx.update(data, size);
  uint8_t digest[16];
  ctx.final(digest);
  return Md5DigestText(digest);
}
