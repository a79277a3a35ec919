// Md5Context fed in chunks of input-chosen sizes (zero-length updates included) equals one
// update over the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "digests/md5.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte tells how many of the following bytes are chunk sizes.
  const size_t sizes = data[0] % 16;
  if (size < 1 + sizes) return 0;
  const uint8_t* chunk_sizes = data + 1;
  const uint8_t* message = data + 1 + sizes;
  const uint32_t length = static_cast<uint32_t>(size - 1 - sizes);

  uint8_t whole[16], streamed[16];
  Md5Context one;
  one.init();
  one.update(message, length);
  one.final(whole);

  Md5Context many;
  many.init();
  uint32_t done = 0;
  for (size_t turn = 0; done < length; ++turn) {
    uint32_t part = sizes ? chunk_sizes[turn % sizes] : 64;
    if (part > length - done) part = length - done;
    many.update(message + done, part);  // part may be 0
    done += part;
    if (sizes && turn > 4 * static_cast<size_t>(length) + 16) {
      many.update(message + done, length - done);  // all sizes 0: finish in one go
      done = length;
    }
  }
  many.final(streamed);
  if (memcmp(whole, streamed, 16) != 0) abort();
  return 0;
}
