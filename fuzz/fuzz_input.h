// The fuzz input read as a stream of choices: a byte at a time, zero once it is used up.
#pragma once

#include <stddef.h>
#include <stdint.h>

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool Done() const { return p_ == end_; }
  uint8_t Byte() { return Done() ? 0 : *p_++; }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};
