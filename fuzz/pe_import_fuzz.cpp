// The image reader and the import text on arbitrary bytes. Beyond the sanitizers it checks:
// nothing but pe_exception leaves the reader, the stream comes back with its position and
// exception mask, and a second walk of the same image (after its sections were padded) gives
// the same import text, and the scan that reads only what the hash needs answers exactly as
// the full reader does.
#include <stdint.h>
#include <stdlib.h>

#include <sstream>
#include <string>

#include "digests/import_hash.h"
#include "digests/md5.h"
#include "tests/reference/pe_image.h"
#include "tests/digests/import_outcome.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  // The reader must clear this mask while it works: a short read would otherwise throw.
  in.exceptions(std::ios::badbit | std::ios::failbit);
  try {
    pe::pe_image image = pe::open_image(in);
    if (image.properties().dir_present(pe::image_directory_entry_import)) {
      const std::string first = ImportText(pe::read_import_table(image));
      const std::string second = ImportText(pe::read_import_table(image));
      if (first != second) abort();
      uint8_t digest[16];
      if (!ImportHashOfImage(image, digest)) abort();
      if (Md5DigestText(digest) != Md5TextOf(first.data(), static_cast<uint32_t>(first.size()))) abort();
    }
  } catch (const pe::pe_exception&) {
  }
  if (in.exceptions() != (std::ios::badbit | std::ios::failbit) || !in.good() || in.tellg() != 0) abort();

  // The stream entry point answers, never throws.
  std::istringstream again(bytes);
  std::string text;
  ImportHashOfStream(again, text);

  const std::string full = fixture::FullReaderOutcome(bytes);
  if (full != "failed" && full != fixture::ScanOutcome(bytes)) abort();
  return 0;
}
