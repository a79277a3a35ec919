// MD5 as RFC 1321 defines it, streaming: init, any number of updates, final.
#pragma once

#include <stdint.h>

#include <string>

struct Md5Context {
  uint32_t count[2];   // bytes hashed so far: low word, then high word taking the carry
  uint32_t state[4];   // A, B, C, D
  uint8_t buffer[64];  // the block being filled

  void init() noexcept;
  void update(const void* data, uint32_t size) noexcept;
  void final(uint8_t digest[16]) noexcept;
};

// 16 digest bytes as 32 lowercase hexadecimal characters.
std::string Md5DigestText(const uint8_t digest[16]);
// The digest text of one byte string.
std::string Md5TextOf(const void* data, uint32_t size);
