// Reads a Portable Executable image (PE32 or PE32+) from a binary input stream: validates the
// headers and the section table, keeps the header bytes and every section's raw data, answers
// reads at relative virtual addresses and walks the import directory. Never maps, never writes.
// Every rejection raises pe_exception; the stream's position and exception mask come back as
// they were on every path.
//
// The module reads import tables with the scan of digests/import_scan.h, which holds only the
// pages it needs; this reader, which holds the whole image, is the reference the scan must
// agree with, and is built into the tests only.
#pragma once

#include <stdint.h>

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "digests/pe_format.h"

namespace pe {

class pe_section {
 public:
  pe_section() : header_(), saved_length_(-1) {}

  const image_section_header& header() const { return header_; }
  image_section_header& header() { return header_; }
  const std::string& raw_data() const { return raw_data_; }
  std::string& raw_data() { return raw_data_; }

  // round_up(V, SectionAlignment), V being SizeOfRawData for a section whose VirtualSize is 0.
  uint32_t virtual_extent(uint32_t section_alignment) const;

  // The one-time zero padding of the raw data up to the virtual extent. The padding is kept
  // as a length, not as bytes: the zeros read as zeros without being allocated, so a header
  // claiming a huge section costs nothing.
  void pad(uint32_t section_alignment);
  bool padded() const { return saved_length_ != -1; }
  int32_t saved_length() const { return saved_length_; }
  // The readable length: the raw data, or the virtual extent once padded.
  uint32_t data_length() const { return padded() ? padded_length_ : static_cast<uint32_t>(raw_data_.size()); }
  uint8_t byte_at(uint32_t offset) const {
    return offset < raw_data_.size() ? static_cast<uint8_t>(raw_data_[offset]) : 0;
  }

 private:
  image_section_header header_;
  std::string raw_data_;
  int32_t saved_length_;
  uint32_t padded_length_ = 0;
};

class pe_image {
 public:
  pe_image(std::istream& file, std::unique_ptr<pe_properties> props);
  pe_image(const pe_image& other);
  pe_image& operator=(const pe_image&) = delete;

  const pe_properties& properties() const { return *props_; }
  const image_dos_header& dos_header() const { return dos_header_; }
  const std::vector<pe_section>& sections() const { return sections_; }
  const std::string& header_data() const { return header_data_; }
  bool is_pe32_plus() const { return props_->is_pe32_plus(); }

  pe_section& section_covering(uint32_t rva);
  // n bytes at rva, little-endian as stored; n is 2, 4, 8 or 20.
  void rva_bytes(uint32_t rva, uint32_t n, void* out);
  template <typename T>
  T rva_value(uint32_t rva) {
    T value;
    rva_bytes(rva, sizeof(T), &value);
    return value;
  }
  // The image's bytes at rva: into the header copy, else into the covering section's raw data
  // (padded first). No length check: callers ask rva_span first. The padding's zeros are a
  // length, not bytes, so `stored` says how many bytes from there are held and `readable` how
  // many can be read (the held ones, then the zeros); neither is bounded by rva_span.
  const char* rva_pointer(uint32_t rva, uint32_t* stored = nullptr, uint32_t* readable = nullptr);
  // Number of bytes readable from rva to the end of the range holding base.
  uint32_t rva_span(uint32_t base, uint32_t rva);
  // The text at rva up to its terminating zero, which must lie within rva_span(rva, rva)
  // bytes; false when there is none.
  bool rva_terminated_text(uint32_t rva, std::string& text);

 private:
  void read_dos_header(std::istream& file);
  void read_pe(std::istream& file);

  image_dos_header dos_header_;
  std::unique_ptr<pe_properties> props_;
  std::vector<pe_section> sections_;
  std::string header_data_;
};

// true for PE32+, false for PE32.
bool probe_image_kind(std::istream& file);
pe_image open_image(std::istream& file);
std::vector<import_module> read_import_table(pe_image& image);

}  // namespace pe

// The import text of a walked import table.
std::string ImportText(const std::vector<pe::import_module>& modules);

// False when the image has no import directory: such an image has no import hash, which is
// not the hash of an empty text. Raises pe_exception for a malformed directory.
bool ImportHashOfImage(pe::pe_image& image, uint8_t digest[16]);
