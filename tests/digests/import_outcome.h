// The import hash of the same bytes by both readers: the full reader (pe_image and
// read_import_table, every section held) and import_hash_scan. Portable: the native tests and
// the fuzz target use it too.
#pragma once

#include <stdint.h>

#include <sstream>
#include <string>
#include <vector>

#include "digests/import_hash.h"
#include "digests/import_scan.h"
#include "digests/md5.h"
#include "tests/reference/pe_image.h"

namespace fixture {

// "hash <text>", "no import directory", "rejected <id>", or "failed" (the full reader ran out
// of memory, say).
inline std::string Outcome(int result, const uint8_t digest[16]) {
  if (result == pe::scan_hashed) return "hash " + Md5DigestText(digest);
  if (result == pe::scan_no_import_directory) return "no import directory";
  return "rejected " + std::to_string(result);
}

inline std::string FullReaderOutcome(const std::string& bytes) {
  std::istringstream in(bytes);
  uint8_t digest[16] = {};
  try {
    pe::pe_image image = pe::open_image(in);
    return Outcome(ImportHashOfImage(image, digest) ? pe::scan_hashed : pe::scan_no_import_directory, digest);
  } catch (const pe::pe_exception& e) {
    return Outcome(e.get_id(), digest);
  } catch (...) {
    return "failed";
  }
}

inline std::string ScanOutcome(const std::string& bytes) {
  std::istringstream in(bytes);
  pe::stream_source source(in);
  std::vector<uint8_t> pages(pe::scan_buffer_bytes(bytes.size()));
  uint8_t digest[16] = {};
  const int result = pe::import_hash_scan(source, pages.data(), static_cast<uint32_t>(pages.size()), digest);
  return Outcome(result, digest);
}

}  // namespace fixture
