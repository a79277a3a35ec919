#include "digests/import_scan.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "digests/import_hash.h"
#include "digests/md5.h"
#include "digests/pe_format.h"

namespace pe {

stream_source::stream_source(std::istream& file) : file_(file), discipline_(file) {}

// Looks at the state as the caller left it; length and read_at clear it, so this has to be asked
// before them.
bool stream_source::usable() { return !(file_.bad() || file_.eof() || file_.fail()); }

// An earlier short read leaves the fail bit set, and seeking would then fail, hence the clear. The
// position is left at the end, which does no harm because read_at seeks for itself.
bool stream_source::length(uint64_t& out) {
  file_.clear();
  file_.seekg(0, std::ios::end);
  const std::streamoff end = file_.tellg();
  if (end < 0 || file_.fail()) return false;
  out = static_cast<uint64_t>(end);
  return true;
}

// All or nothing: fewer than n bytes counts as failure, though out may then be partly written.
bool stream_source::read_at(uint64_t offset, void* out, uint32_t n) {
  file_.clear();
  file_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (file_.fail()) return false;
  file_.read(static_cast<char*>(out), static_cast<std::streamsize>(n));
  return !file_.fail() && static_cast<uint64_t>(file_.gcount()) == n;
}

namespace {

// Thrown inside the scan and caught only in import_hash_scan, which returns id.
struct rejected {
  pe_exception::exception_id id;
};

[[noreturn]] void Reject(pe_exception::exception_id id) { throw rejected{id}; }
[[noreturn]] void BadImports() { Reject(pe_exception::incorrect_import_directory); }

// What the full reader's walk would hold, charged the same way (see read_import_table).
constexpr uint64_t kWalkBudget = 64u << 20;

// A run of file bytes: where it starts and how long it is.
struct span {
  uint64_t offset;
  uint32_t length;
};

struct section {
  uint32_t va;
  uint32_t extent;     // the virtual extent, as pe_section::virtual_extent gives it
  uint32_t raw_start;  // the raw pointer rounded down to the file alignment
  uint32_t raw_size;   // SizeOfRawData as the reader corrects it
  uint32_t data_length() const { return std::max(raw_size, extent); }  // what a padded section reads
};

// Pages of the file, the least recently used one given up first.
class pages {
 public:
  // A buffer smaller than kScanCacheBytes becomes one single page of its full size. An empty
  // buffer gives count_ 0, and at() then rejects each request.
  pages(byte_source& source, uint64_t file_length, uint8_t* buffer, uint32_t bytes)
      : source_(source), file_length_(file_length), buffer_(buffer) {
    page_bytes_ = bytes >= kScanCacheBytes ? kScanPageBytes : bytes;
    count_ = page_bytes_ == 0 ? 0 : std::min(bytes / page_bytes_, kScanPages);
    for (uint32_t i = 0; i < kScanPages; ++i) held_[i] = kNone;
  }

  // The bytes from offset to the end of its page (at least one), or a rejection.
  const uint8_t* at(uint64_t offset, uint32_t& available, pe_exception::exception_id failure) {
    // The test of count_ also guards the division below, since page_bytes_ is 0 when the buffer is
    // empty.
    if (offset >= file_length_ || count_ == 0) Reject(failure);
    const uint64_t page = offset / page_bytes_;
    // slot equal to count_ means the page is not held. Slots never filled have a used_ of 0 and so
    // are taken before one in use.
    uint32_t slot = count_, oldest = 0;
    for (uint32_t i = 0; i < count_ && slot == count_; ++i) {
      if (held_[i] == page) slot = i;
      if (used_[i] < used_[oldest]) oldest = i;
    }
    if (slot == count_) {
      slot = oldest;
      const uint64_t start = page * page_bytes_;
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(page_bytes_, file_length_ - start));
      // The slot is disowned before the read overwrites it, so a failed read cannot leave the old
      // page number on damaged bytes.
      held_[slot] = kNone;
      if (!source_.read_at(start, buffer_ + size_t{slot} * page_bytes_, n)) Reject(failure);
      held_[slot] = page;
      filled_[slot] = n;
    }
    used_[slot] = ++clock_;
    // With pages of 4096 bytes, say, offset 5000 in a file of 6000 falls in page 1: filled_ is
    // 1904, within is 904 and available is 1000.
    const uint32_t within = static_cast<uint32_t>(offset - held_[slot] * page_bytes_);
    available = filled_[slot] - within;
    // The pointer holds only until a later call reuses the slot, so callers use up the bytes
    // before asking for more.
    return buffer_ + size_t{slot} * page_bytes_ + within;
  }

  // Goes page by page, so a run may cross page borders; a rejection midway leaves out partly
  // written.
  void copy(uint64_t offset, uint32_t n, uint8_t* out, pe_exception::exception_id failure) {
    while (n > 0) {
      uint32_t available = 0;
      const uint8_t* p = at(offset, available, failure);
      const uint32_t take = std::min(available, n);
      memcpy(out, p, take);
      out += take;
      offset += take;
      n -= take;
    }
  }

  // The length of the text at offset up to its first zero byte, looked for in at most limit
  // bytes; false when there is none.
  bool find_zero(uint64_t offset, uint32_t limit, uint32_t& length, pe_exception::exception_id failure) {
    uint32_t done = 0;
    while (done < limit) {
      uint32_t available = 0;
      const uint8_t* p = at(offset + done, available, failure);
      const uint32_t look = std::min(available, limit - done);
      if (const void* zero = memchr(p, 0, look)) {
        // The length counts from the start of the text: a zero 5 bytes into the second piece,
        // after a first piece of 100, gives 105.
        length = done + static_cast<uint32_t>(static_cast<const uint8_t*>(zero) - p);
        return true;
      }
      done += look;
    }
    return false;
  }

 private:
  static constexpr uint64_t kNone = ~uint64_t{0};
  byte_source& source_;
  uint64_t file_length_;
  uint8_t* buffer_;
  uint32_t page_bytes_;
  uint32_t count_;
  uint64_t held_[kScanPages];
  uint32_t filled_[kScanPages] = {};
  uint64_t used_[kScanPages] = {};
  uint64_t clock_ = 0;
};

// Lowers text bytes on their way into the digest, a block at a time.
class digest_sink {
 public:
  digest_sink() { md5_.init(); }
  // Lowering works on single bytes, so where the blocks are split has no effect on the digest.
  void text(const char* s, size_t n) {
    char lowered[256];
    while (n > 0) {
      const size_t take = std::min(n, sizeof lowered);
      for (size_t i = 0; i < take; ++i) lowered[i] = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
      md5_.update(lowered, static_cast<uint32_t>(take));
      s += take;
      n -= take;
    }
  }
  void file_text(pages& file, span t) {
    while (t.length > 0) {
      uint32_t available = 0;
      const uint8_t* p = file.at(t.offset, available, pe_exception::section_data_unreachable);
      const uint32_t take = std::min(available, t.length);
      text(reinterpret_cast<const char*>(p), take);
      t.offset += take;
      t.length -= take;
    }
  }
  void finish(uint8_t digest[16]) { md5_.final(digest); }

 private:
  Md5Context md5_;
};

// One scan of one image: run is the entry, and the source and buffer stay the caller's.
class image_scan {
 public:
  image_scan(byte_source& source, uint8_t* buffer, uint32_t bytes)
      : source_(source), buffer_(buffer), buffer_bytes_(bytes) {}

  int run(uint8_t digest[16]) {
    if (!source_.usable()) Reject(pe_exception::pe_stream_bad);
    read_headers();
    // Built only now because it needs the file length that read_headers found. file_ points at
    // this local, so the address lookups work only while run is active.
    pages file(source_, file_length_, buffer_, buffer_bytes_);
    file_ = &file;
    if (!props().dir_present(image_directory_entry_import)) return scan_no_import_directory;
    walk(digest);
    return scan_hashed;
  }

 private:
  // Picks the 32-bit or 64-bit headers by plus_, so it means nothing until the magic has been
  // read.
  const pe_properties& props() const { return plus_ ? static_cast<const pe_properties&>(props64_) : props32_; }
  pe_properties& props() { return plus_ ? static_cast<pe_properties&>(props64_) : props32_; }

  // The checks of probe_image_kind and pe_image::read_pe, in their order.
  void read_headers() {
    uint64_t end = 0;
    image_dos_header dos;
    if (!source_.read_at(0, &dos, sizeof dos)) Reject(pe_exception::bad_dos_header);
    if (dos.e_magic != 0x5A4D) Reject(pe_exception::bad_dos_header);
    if (!source_.length(end)) Reject(pe_exception::error_reading_file);
    file_length_ = end;
    // A stream cannot be placed past its end.
    if (dos.e_lfanew < 0 || static_cast<uint64_t>(dos.e_lfanew) > end) Reject(pe_exception::cannot_reach_nt_headers);
    const uint64_t nt = static_cast<uint64_t>(dos.e_lfanew);
    uint8_t head[120];
    // Requires 120 bytes from the signature on, though only two fields are used: the signature
    // itself and the magic at 24, after 4 signature bytes and a 20-byte file header.
    if (!source_.read_at(nt, head, sizeof head)) Reject(pe_exception::error_reading_nt_headers);
    uint32_t signature;
    uint16_t magic;
    memcpy(&signature, head, 4);
    memcpy(&magic, head + 24, 2);
    if (signature != 0x00004550 || (magic != 0x10B && magic != 0x20B)) Reject(pe_exception::bad_pe_signature);
    plus_ = magic == 0x20B;

    pe_properties& p = props();
    const uint32_t length32 = static_cast<uint32_t>(end);
    if (dos.e_lfanew % 4 != 0) Reject(pe_exception::bad_dos_header);
    const uint32_t directory_bytes = 8 * image_numberof_directory_entries;
    // The fixed part is read without the directory entries, so that afterwards only as many
    // entries as the header declares have to exist in the file.
    if (!source_.read_at(nt, p.get_nt_headers_ptr(), p.get_sizeof_nt_header() - directory_bytes))
      Reject(pe_exception::error_reading_nt_headers);
    // The declared count is capped because the entries are read into a fixed array inside the
    // headers.
    if (p.get_number_of_rvas_and_sizes() > image_numberof_directory_entries)
      p.set_number_of_rvas_and_sizes(image_numberof_directory_entries);
    if (p.get_number_of_rvas_and_sizes() > 0 &&
        !source_.read_at(nt + p.get_sizeof_nt_header() - directory_bytes,
                         p.get_nt_headers_ptr() + p.get_sizeof_nt_header() - directory_bytes,
                         8 * p.get_number_of_rvas_and_sizes()))
      Reject(pe_exception::error_reading_data_directories);

    if (p.get_number_of_sections() > 0x60) Reject(pe_exception::incorrect_number_of_sections);
    sa_ = p.get_section_alignment();
    const uint32_t fa = p.get_file_alignment();
    if ((sa_ & (sa_ - 1)) != 0) Reject(pe_exception::incorrect_section_alignment);
    if ((fa & (fa - 1)) != 0) Reject(pe_exception::incorrect_file_alignment);
    // Equal alignments pass at any power of two; otherwise the file alignment lies between 512 and
    // the section alignment. So 0x200 with 0x1000 passes and 0x100 with 0x1000 does not.
    if (fa != sa_ && (fa < 512 || fa > sa_)) Reject(pe_exception::incorrect_file_alignment);
    const uint64_t image_end = round_up(p.get_size_of_image(), sa_);
    if (image_end == 0) Reject(pe_exception::incorrect_size_of_image);

    // The table follows the optional header by its declared size, not by the size of the structure
    // read above.
    const uint64_t table = nt + 24 + p.get_size_of_optional_header();
    if (p.get_number_of_sections() > 0 && table > end) Reject(pe_exception::cannot_reach_section_headers);
    // The whole table in one read where the file holds it; a header it cuts short is refused
    // when the walk over the table reaches it.
    count_ = p.get_number_of_sections();
    image_section_header headers[0x60];
    const uint64_t whole = uint64_t{count_} * sizeof(image_section_header);
    const uint32_t readable = static_cast<uint32_t>(table < end ? std::min<uint64_t>(whole, end - table) : 0);
    // With three 40-byte headers declared and 100 bytes left in the file, complete is 2: the first
    // two are checked, and the third is refused unless one of them fails first.
    const uint32_t complete = readable / sizeof(image_section_header);
    if (complete > 0 && !source_.read_at(table, headers, complete * sizeof(image_section_header)))
      Reject(pe_exception::error_reading_section_header);
    for (uint32_t i = 0; i < count_; ++i) {
      if (i >= complete) Reject(pe_exception::error_reading_section_header);
      image_section_header& h = headers[i];
      if (h.SizeOfRawData == 0 && h.VirtualSize == 0) Reject(pe_exception::zero_section_sizes);
      // The sums are made in 64 bits, so an address near the top cannot wrap round and pass.
      if (uint64_t{h.VirtualAddress} + h.VirtualSize > 0xFFFFFFFFull || h.VirtualSize > 0x80000000u ||
          uint64_t{h.PointerToRawData} + h.SizeOfRawData > 0xFFFFFFFFull || h.SizeOfRawData > 0x80000000u)
        Reject(pe_exception::incorrect_section_address_or_size);
      section& s = sections_[i];
      s.raw_start = 0;
      if (h.SizeOfRawData != 0) {
        // Raw data beyond the virtual extent is dropped: with alignments 0x200 and 0x1000, a raw
        // size of 0x3000 against a virtual size of 0x1234 compares 0x3000 with 0x2000 and is cut
        // to 0x1234.
        if (round_up(h.SizeOfRawData, fa) > round_up(h.VirtualSize, sa_)) h.SizeOfRawData = h.VirtualSize;
        if (uint64_t{h.VirtualAddress} + round_up(h.VirtualSize, sa_) > image_end)
          Reject(pe_exception::incorrect_section_address_or_size);
        // With a file alignment of 0x200, a raw pointer of 0x4F0 starts the data at 0x400.
        s.raw_start = h.PointerToRawData & ~(fa - 1);
        if (uint64_t{s.raw_start} + h.SizeOfRawData > length32) Reject(pe_exception::incorrect_section_address_or_size);
      }
      s.va = h.VirtualAddress;
      s.raw_size = h.SizeOfRawData;
      const uint32_t v = (h.SizeOfRawData != 0 && h.VirtualSize == 0) ? h.SizeOfRawData : h.VirtualSize;
      s.extent = round_up(v, sa_);
      if (uint64_t{s.va} + s.extent > image_end) Reject(pe_exception::incorrect_section_address_or_size);
      pointer_to_raw_[i] = h.PointerToRawData;
    }

    if (count_ > 0 && p.get_size_of_headers() > sections_[0].va) Reject(pe_exception::incorrect_size_of_headers);
    // Sections must adjoin: one at 0x1000 with an extent of 0x2000 needs the next at 0x3000. No
    // address can therefore belong to two of them.
    for (uint32_t i = 1; i < count_; ++i)
      if (uint64_t{sections_[i - 1].va} + sections_[i - 1].extent != sections_[i].va)
        Reject(pe_exception::section_table_incorrect);

    header_length_ = std::min(p.get_size_of_headers(), length32);
    for (uint32_t i = 0; i < count_; ++i) {
      if (sections_[i].raw_size != 0) {
        // The headers stop where the first stored section data begins, by its unrounded pointer: a
        // declared 0x400 with data at 0x200 gives 0x200. Sections without raw data are passed
        // over.
        header_length_ = std::min(p.get_size_of_headers(), pointer_to_raw_[i]);
        break;
      }
    }
    if (header_length_ > end) Reject(pe_exception::error_reading_file);
  }

  // pe_image::section_covering
  const section& covering(uint32_t rva) const {
    // A section with an extent of 0 matches no address.
    for (uint32_t i = 0; i < count_; ++i) {
      const section& s = sections_[i];
      if (s.va <= rva && uint64_t{rva} < uint64_t{s.va} + s.extent) return s;
    }
    Reject(pe_exception::no_section_found);
  }

  // pe_image::rva_bytes
  void bytes(uint32_t rva, uint32_t n, void* out) {
    uint8_t* o = static_cast<uint8_t*>(out);
    // Inside the headers an address is also the file offset, so no section is consulted. A range
    // that only starts there falls through to the section lookup.
    if (header_holds(rva, n, header_length_)) {
      file_->copy(rva, n, o, pe_exception::error_reading_file);
      return;
    }
    const section& s = covering(rva);
    const uint32_t offset = rva - s.va;
    if (s.data_length() < uint64_t{offset} + n) Reject(pe_exception::rva_not_inside_section);
    // Past the raw data a padded section reads as zeros.
    const uint32_t stored = offset < s.raw_size ? std::min(n, s.raw_size - offset) : 0;
    // With a raw size of 0x200 and an extent of 0x1000, 4 bytes at offset 0x1FE take 2 from the
    // file and 2 as zeros.
    if (stored) file_->copy(uint64_t{s.raw_start} + offset, stored, o, pe_exception::section_data_unreachable);
    memset(o + stored, 0, n - stored);
  }
  // T is filled byte by byte from the file, so it has to be a plain type laid out as the file
  // stores it.
  template <typename T>
  T value(uint32_t rva) {
    T v;
    bytes(rva, sizeof(T), &v);
    return v;
  }
  // A 32-bit entry is widened with zeros, so the walk handles both formats as 64-bit values.
  uint64_t thunk(uint32_t rva) { return plus_ ? value<uint64_t>(rva) : value<uint32_t>(rva); }

  // pe_image::rva_span with base and rva the same
  uint32_t span_at(uint32_t rva) const {
    if (rva < header_length_) return header_length_ - rva;
    const section& s = covering(rva);
    const int64_t span = int64_t{s.va} + s.extent - rva;
    // A span of 0x80000000 or more turns negative here and counts as 0, which makes text_at refuse
    // such an address.
    const int32_t signed_span = static_cast<int32_t>(static_cast<uint32_t>(span));
    return signed_span < 0 ? 0 : static_cast<uint32_t>(signed_span);
  }

  // pe_image::rva_terminated_text, as a run of file bytes
  bool text_at(uint32_t rva, span& text) {
    const uint32_t limit = span_at(rva);
    // A single remaining byte is refused even if it is zero.
    if (limit < 2) return false;
    if (rva < header_length_) {
      text.offset = rva;
      return file_->find_zero(rva, limit, text.length, pe_exception::error_reading_file);
    }
    const section& s = covering(rva);
    const uint32_t offset = rva - s.va;
    const uint32_t stored = offset < s.raw_size ? s.raw_size - offset : 0;
    const uint32_t readable = std::min(limit, s.data_length() > offset ? s.data_length() - offset : 0);
    const uint32_t in_raw = std::min(stored, readable);
    text.offset = uint64_t{s.raw_start} + offset;
    // Only bytes present in the file are searched, since the padding after them has no file
    // offset.
    if (in_raw > 0 && file_->find_zero(text.offset, in_raw, text.length, pe_exception::section_data_unreachable))
      return true;
    text.length = in_raw;
    // With a raw size of 0x200 and an extent of 0x1000, a text at offset 0x1F8 without a zero has
    // length 8. One that starts in the padding is empty but still valid.
    return readable > in_raw;  // the first padding byte ends the text
  }

  // read_import_table, with ImportText's items going straight into the digest.
  void walk(uint8_t digest[16]) {
    const pe_properties& p = props();
    const uint32_t width = plus_ ? 8 : 4;
    const uint64_t ordinal_flag = p.get_import_ordinal_flag();
    uint32_t d = p.dir_rva(image_directory_entry_import);
    image_import_descriptor desc = value<image_import_descriptor>(d);
    uint64_t held = 0;
    // Descriptors may share one thunk list, so the file's size alone does not bound the work; the
    // running total does. It is charged before the items are hashed.
    const auto charge = [&](uint64_t n) {
      held += n;
      if (held > kWalkBudget) BadImports();
    };
    digest_sink sink;
    bool first_item = true;

    // A descriptor whose Name is 0 ends the table; the size of the directory is not consulted. If
    // the first one is such, the result is the hash of an empty text.
    while (desc.Name != 0) {
      span name;
      if (!text_at(desc.Name, name)) BadImports();
      charge(sizeof(import_module) + name.length);
      module_name module(*file_, name);

      uint32_t iat = desc.FirstThunk;
      // Without a lookup list, the address table supplies the names as well.
      uint32_t lookup = desc.OriginalFirstThunk != 0 ? desc.OriginalFirstThunk : desc.FirstThunk;
      const uint64_t first_iat = thunk(iat);
      const uint64_t first_lookup = desc.OriginalFirstThunk != 0 ? thunk(lookup) : first_iat;

      // A module with either list empty adds no items, though its name has already been checked
      // and charged.
      if (first_iat != 0 && first_lookup != 0) {
        for (;;) {
          // The address table decides where the list ends, while the lookup list says what is
          // imported.
          const uint64_t v = thunk(iat);
          iat += width;
          if (v == 0) break;
          const uint64_t t = thunk(lookup);
          lookup += width;

          uint16_t ordinal = 0;
          span function{0, 0};
          if (t & ordinal_flag) {
            // The low 16 bits are the ordinal: in a 32-bit image 0x80000010 means ordinal 16.
            ordinal = static_cast<uint16_t>(t & 0xFFFF);
          } else {
            if (plus_ && (t >> 32) != 0) BadImports();
            const uint32_t r = static_cast<uint32_t>(t);
            // Keeps r + 2, the name after the 2-byte hint, from wrapping: 0xFFFFFFFD still gives
            // 0xFFFFFFFF.
            if (r > 0xFFFFFFFDu) BadImports();
            if (!text_at(r + 2, function)) BadImports();
            (void)value<uint16_t>(r);  // the hint: the reader refuses an entry whose hint it cannot read
          }
          // The module name is charged again for each entry because every item repeats it.
          charge(sizeof(import_entry) + function.length + name.length);

          if (!first_item) sink.text(",", 1);
          first_item = false;
          module.item(sink);
          sink.text(".", 1);
          // An import by an empty name also lands in the else branch, with ordinal 0, just as
          // ImportText treats an empty entry name.
          if (function.length > 0) {
            sink.file_text(*file_, function);
          } else {
            const char* named = OrdinalTableName(module.table(), ordinal);
            char fallback[16];
            if (!named) {
              snprintf(fallback, sizeof fallback, "ord%d", static_cast<int>(ordinal));
              named = fallback;
            }
            sink.text(named, strlen(named));
          }
        }
      }

      // The highest address allowed, 0xFFFFFFEB, plus the 20 bytes of a descriptor gives
      // 0xFFFFFFFF, so d cannot wrap to the start.
      if (d > 0xFFFFFFEBu) BadImports();
      d += 20;
      desc = value<image_import_descriptor>(d);
    }
    sink.finish(digest);
  }

  // A module's stored name as its items begin (NormaliseModuleName) and the ordinal table it
  // names: kept lowered when short, otherwise read again from the file for every item.
  class module_name {
   public:
    module_name(pages& file, span stored) : file_(file), stored_(stored), item_length_(stored.length) {
      // A name over 256 bytes keeps the table None, which loses nothing because the names
      // OrdinalTableFor knows are far shorter.
      if (stored.length <= sizeof lowered_) {
        file.copy(stored.offset, stored.length, reinterpret_cast<uint8_t*>(lowered_), pe_exception::section_data_unreachable);
        Lower(lowered_, stored.length);
        kept_ = true;
        table_ = OrdinalTableFor(lowered_, stored.length);
      }
      // A last ".ocx", ".sys" or ".dll" is cut: the last dot then stands four bytes from the end.
      if (stored.length >= 4) {
        // "USER32.DLL" has length 10 and the tail ".dll" once lowered, so item_length_ becomes 6.
        // Only the item is shortened; the table was chosen by the full name.
        char tail[4];
        if (kept_)
          memcpy(tail, lowered_ + stored.length - 4, 4);
        else
          file.copy(stored.offset + stored.length - 4, 4, reinterpret_cast<uint8_t*>(tail), pe_exception::section_data_unreachable);
        Lower(tail, 4);
        if (memcmp(tail, ".ocx", 4) == 0 || memcmp(tail, ".sys", 4) == 0 || memcmp(tail, ".dll", 4) == 0)
          item_length_ -= 4;
      }
    }
    OrdinalTableKind table() const { return table_; }
    // Both branches give the same bytes, as the sink lowers what comes from the file.
    void item(digest_sink& sink) const {
      if (kept_)
        sink.text(lowered_, item_length_);
      else
        sink.file_text(file_, span{stored_.offset, item_length_});
    }

   private:
    static void Lower(char* s, uint32_t n) {
      for (uint32_t i = 0; i < n; ++i)
        if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
    }
    pages& file_;
    span stored_;
    char lowered_[256];
    uint32_t item_length_;
    bool kept_ = false;
    OrdinalTableKind table_ = OrdinalTableKind::None;
  };

  byte_source& source_;
  uint8_t* buffer_;
  uint32_t buffer_bytes_;
  // Null until run sets it, and valid only during that call.
  pages* file_ = nullptr;
  uint64_t file_length_ = 0;
  bool plus_ = false;
  pe_properties_32 props32_;
  pe_properties_64 props64_;
  uint32_t sa_ = 0;
  uint32_t count_ = 0;
  uint32_t header_length_ = 0;
  // Sized to the section limit that read_headers enforces before filling it.
  section sections_[0x60];
  // The raw pointers as stored, kept unrounded for working out header_length_.
  uint32_t pointer_to_raw_[0x60];
};

}  // namespace

// Nothing is thrown to the caller: the result is scan_hashed, scan_no_import_directory or a
// failure id. digest is written only for scan_hashed, as the walk fills it in its last step.
int import_hash_scan(byte_source& source, uint8_t* buffer, uint32_t buffer_bytes, uint8_t digest[16]) noexcept {
  try {
    image_scan scan(source, buffer, buffer_bytes);
    return scan.run(digest);
  } catch (const rejected& r) {
    return r.id;
  } catch (...) {
    return pe_exception::error_reading_file;
  }
}

}  // namespace pe
