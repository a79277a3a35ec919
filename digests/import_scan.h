// The import hash read from only what it needs: the headers, the section table and the bytes
// the import walk touches, fetched on demand through a few pages the caller owns. It accepts
// and rejects exactly what pe_image and read_import_table do (same checks, same order, same
// rejection ids) and hashes the same import text, streamed into MD5 instead of built.
// It takes no memory of its own: the pages, the file and the digest are the caller's, so a
// call that is cut short leaves nothing behind.
#pragma once

#include <stdint.h>

#include <istream>

#include "digests/stream_discipline.h"

namespace pe {

// The image file, read at absolute offsets.
class byte_source {
 public:
  // False when the source cannot be read at all (a stream already failed or closed).
  virtual bool usable() = 0;
  virtual bool length(uint64_t& out) = 0;
  // Exactly n bytes at offset; false when the file holds fewer.
  virtual bool read_at(uint64_t offset, void* out, uint32_t n) = 0;

 protected:
  ~byte_source() = default;
};

// A binary stream as the source. Its exception mask and position come back as they were.
class stream_source final : public byte_source {
 public:
  explicit stream_source(std::istream& file);

  bool usable() override;
  bool length(uint64_t& out) override;
  bool read_at(uint64_t offset, void* out, uint32_t n) override;

 private:
  std::istream& file_;
  StreamDiscipline discipline_;
};

// File bytes held for the walk: 16 pages of 4 KiB, or for a smaller file one page holding all
// of it, so never more than the file's size.
inline constexpr uint32_t kScanPageBytes = 4096;
inline constexpr uint32_t kScanPages = 16;
inline constexpr uint32_t kScanCacheBytes = kScanPageBytes * kScanPages;
// The buffer the caller provides for a file of this length.
inline uint32_t scan_buffer_bytes(uint64_t file_length) {
  return file_length < kScanCacheBytes ? static_cast<uint32_t>(file_length) : kScanCacheBytes;
}

enum scan_outcome : int {
  scan_hashed = 0,
  scan_no_import_directory = -1,
  // any other value: the pe_exception id the full reader raises for the image
};

// The import hash of the image in source, using buffer (scan_buffer_bytes of its length) for
// its pages. scan_hashed with digest set, scan_no_import_directory, or a rejection id.
int import_hash_scan(byte_source& source, uint8_t* buffer, uint32_t buffer_bytes, uint8_t digest[16]) noexcept;

}  // namespace pe
