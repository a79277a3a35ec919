#include "tests/reference/pe_image.h"

#include "digests/import_hash.h"
#include "digests/md5.h"
#include "digests/stream_discipline.h"

#include <string.h>

#include <algorithm>

namespace pe {
namespace {

[[noreturn]] void Fail(const char* text, pe_exception::exception_id id) { throw pe_exception(text, id); }

bool ReadFailed(const std::istream& file) { return file.bad() || file.eof() || file.fail(); }
bool SeekFailed(const std::istream& file) { return file.bad() || file.fail(); }

void ReadExactly(std::istream& file, void* out, uint32_t size) {
  file.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
}

image_dos_header ReadDosHeader(std::istream& file) {
  if (file.bad() || file.eof() || file.fail()) Fail("PE file stream is bad or closed.", pe_exception::pe_stream_bad);
  image_dos_header dos;
  memset(&dos, 0, sizeof dos);
  ReadExactly(file, &dos, sizeof dos);
  if (ReadFailed(file)) Fail("Unable to read IMAGE_DOS_HEADER", pe_exception::bad_dos_header);
  if (dos.e_magic != 0x5A4D) Fail("IMAGE_DOS_HEADER signature is incorrect", pe_exception::bad_dos_header);
  return dos;
}

void SeekTo(std::istream& file, int64_t offset, const char* text, pe_exception::exception_id id) {
  if (offset < 0) Fail(text, id);
  file.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
  if (SeekFailed(file)) Fail(text, id);
}

// Keeps the import walk's thunk reads in one place for both widths.
uint64_t ThunkAt(pe_image& image, uint32_t rva) {
  return image.is_pe32_plus() ? image.rva_value<uint64_t>(rva) : image.rva_value<uint32_t>(rva);
}

[[noreturn]] void BadImports() { Fail("Incorrect import directory", pe_exception::incorrect_import_directory); }

// What the walk may hold, names counted as often as they are listed. Descriptors can share one
// address table and thunks one long name, so a small crafted file could otherwise ask for more
// memory than the process has; real images stay below a few megabytes.
constexpr uint64_t kImportWalkBudget = 64u << 20;

class ImportWalkBudget {
 public:
  void Charge(uint64_t bytes) {
    held_ += bytes;
    if (held_ > kImportWalkBudget) BadImports();
  }

 private:
  uint64_t held_ = 0;
};

}  // namespace

uint32_t pe_section::virtual_extent(uint32_t section_alignment) const {
  const uint32_t v = (header_.SizeOfRawData != 0 && header_.VirtualSize == 0) ? header_.SizeOfRawData
                                                                              : header_.VirtualSize;
  return round_up(v, section_alignment);
}

void pe_section::pad(uint32_t section_alignment) {
  if (padded()) return;
  const uint32_t extent = virtual_extent(section_alignment);
  if (extent != 0 && raw_data_.size() < extent) {
    saved_length_ = static_cast<int32_t>(raw_data_.size());
    padded_length_ = extent;
  }
}

bool probe_image_kind(std::istream& file) {
  StreamDiscipline discipline(file);
  const image_dos_header dos = ReadDosHeader(file);
  SeekTo(file, dos.e_lfanew, "Cannot reach IMAGE_NT_HEADERS", pe_exception::cannot_reach_nt_headers);
  // Signature, IMAGE_FILE_HEADER and the optional header as far as both kinds agree.
  uint8_t head[120];
  ReadExactly(file, head, sizeof head);
  if (ReadFailed(file)) Fail("Error reading IMAGE_NT_HEADERS", pe_exception::error_reading_nt_headers);
  uint32_t signature;
  uint16_t magic;
  memcpy(&signature, head, 4);
  memcpy(&magic, head + 24, 2);
  if (signature != 0x00004550 || (magic != 0x10B && magic != 0x20B))
    Fail("Incorrect PE signature", pe_exception::bad_pe_signature);
  return magic == 0x20B;
}

pe_image open_image(std::istream& file) {
  std::unique_ptr<pe_properties> props;
  if (probe_image_kind(file))
    props = std::make_unique<pe_properties_64>();
  else
    props = std::make_unique<pe_properties_32>();
  return pe_image(file, std::move(props));
}

pe_image::pe_image(std::istream& file, std::unique_ptr<pe_properties> props)
    : dos_header_(), props_(std::move(props)) {
  StreamDiscipline discipline(file);
  read_dos_header(file);
  read_pe(file);
}

pe_image::pe_image(const pe_image& other)
    : dos_header_(other.dos_header_),
      props_(other.props_->duplicate()),
      sections_(other.sections_),
      header_data_(other.header_data_) {}

void pe_image::read_dos_header(std::istream& file) {
  file.seekg(0, std::ios::beg);
  dos_header_ = ReadDosHeader(file);
}

void pe_image::read_pe(std::istream& file) {
  pe_properties& p = *props_;

  // 1. The stream length.
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  file.seekg(0, std::ios::beg);
  if (end < 0 || SeekFailed(file)) Fail("Error reading file", pe_exception::error_reading_file);
  const uint32_t length32 = static_cast<uint32_t>(static_cast<uint64_t>(end));

  // 2-5. The NT headers up to the data directories.
  if (dos_header_.e_lfanew % 4 != 0) Fail("PE header is not DWORD-aligned", pe_exception::bad_dos_header);
  SeekTo(file, dos_header_.e_lfanew, "Cannot reach IMAGE_NT_HEADERS", pe_exception::cannot_reach_nt_headers);
  const uint32_t directory_bytes = 8 * image_numberof_directory_entries;
  ReadExactly(file, p.get_nt_headers_ptr(), p.get_sizeof_nt_header() - directory_bytes);
  if (ReadFailed(file)) Fail("Error reading IMAGE_NT_HEADERS", pe_exception::error_reading_nt_headers);
  if (p.get_pe_signature() != 0x00004550) Fail("Incorrect PE signature", pe_exception::bad_pe_signature);

  // 6-7. The data directories that follow.
  if (p.get_number_of_rvas_and_sizes() > image_numberof_directory_entries)
    p.set_number_of_rvas_and_sizes(image_numberof_directory_entries);
  if (p.get_number_of_rvas_and_sizes() > 0) {
    ReadExactly(file, p.get_nt_headers_ptr() + p.get_sizeof_nt_header() - directory_bytes,
                8 * p.get_number_of_rvas_and_sizes());
    if (ReadFailed(file)) Fail("Error reading DATA_DIRECTORY headers", pe_exception::error_reading_data_directories);
  }

  // 8-13. Header values.
  if (p.get_number_of_sections() > 0x60) Fail("Incorrect number of sections", pe_exception::incorrect_number_of_sections);
  if (p.get_magic() != p.get_needed_magic()) Fail("Incorrect PE signature", pe_exception::bad_pe_signature);
  const uint32_t sa = p.get_section_alignment();
  const uint32_t fa = p.get_file_alignment();
  if ((sa & (sa - 1)) != 0) Fail("Incorrect section alignment", pe_exception::incorrect_section_alignment);
  if ((fa & (fa - 1)) != 0) Fail("Incorrect file alignment", pe_exception::incorrect_file_alignment);
  if (fa != sa && (fa < 512 || fa > sa)) Fail("Incorrect file alignment", pe_exception::incorrect_file_alignment);
  const uint64_t image_end = round_up(p.get_size_of_image(), sa);
  if (image_end == 0) Fail("Incorrect size of image", pe_exception::incorrect_size_of_image);

  // 14-15. The section table.
  if (p.get_number_of_sections() > 0)
    SeekTo(file, static_cast<int64_t>(dos_header_.e_lfanew) + 24 + p.get_size_of_optional_header(),
           "Cannot reach section headers", pe_exception::cannot_reach_section_headers);
  for (uint32_t i = 0; i < p.get_number_of_sections(); ++i) {
    pe_section section;
    image_section_header& h = section.header();
    ReadExactly(file, &h, sizeof h);
    if (ReadFailed(file)) Fail("Error reading section header", pe_exception::error_reading_section_header);
    const std::streampos next_header = file.tellg();

    if (h.SizeOfRawData == 0 && h.VirtualSize == 0)
      Fail("Virtual and Physical sizes of section can't be 0 at the same time", pe_exception::zero_section_sizes);
    if (uint64_t{h.VirtualAddress} + h.VirtualSize > 0xFFFFFFFFull || h.VirtualSize > 0x80000000u ||
        uint64_t{h.PointerToRawData} + h.SizeOfRawData > 0xFFFFFFFFull || h.SizeOfRawData > 0x80000000u)
      Fail("Incorrect section address or size", pe_exception::incorrect_section_address_or_size);

    if (h.SizeOfRawData != 0) {
      if (round_up(h.SizeOfRawData, fa) > round_up(h.VirtualSize, sa)) h.SizeOfRawData = h.VirtualSize;
      if (uint64_t{h.VirtualAddress} + round_up(h.VirtualSize, sa) > image_end)
        Fail("Incorrect section address or size", pe_exception::incorrect_section_address_or_size);
      const uint32_t raw_start = h.PointerToRawData & ~(fa - 1);
      if (uint64_t{raw_start} + h.SizeOfRawData > length32)
        Fail("Incorrect section address or size", pe_exception::incorrect_section_address_or_size);
      file.seekg(raw_start, std::ios::beg);
      if (SeekFailed(file)) Fail("Cannot reach section data", pe_exception::section_data_unreachable);
      section.raw_data().resize(h.SizeOfRawData);
      if (h.SizeOfRawData != 0) ReadExactly(file, &section.raw_data()[0], h.SizeOfRawData);
      if (SeekFailed(file)) Fail("Error reading section data", pe_exception::section_data_unreachable);
    }

    if (uint64_t{h.VirtualAddress} + section.virtual_extent(sa) > image_end)
      Fail("Incorrect section address or size", pe_exception::incorrect_section_address_or_size);
    sections_.push_back(std::move(section));
    file.seekg(next_header);
  }

  // 16-17. Headers before the first section, sections back to back.
  if (!sections_.empty() && p.get_size_of_headers() > sections_.front().header().VirtualAddress)
    Fail("Incorrect size of headers", pe_exception::incorrect_size_of_headers);
  for (size_t i = 1; i < sections_.size(); ++i) {
    const image_section_header& prev = sections_[i - 1].header();
    if (uint64_t{prev.VirtualAddress} + sections_[i - 1].virtual_extent(sa) != sections_[i].header().VirtualAddress)
      Fail("Section table is incorrect", pe_exception::section_table_incorrect);
  }

  // 18. The header bytes: up to the first raw data, or the whole file when there are none.
  uint32_t header_length = std::min(p.get_size_of_headers(), length32);
  for (const pe_section& s : sections_) {
    if (!s.raw_data().empty()) {
      header_length = std::min(p.get_size_of_headers(), s.header().PointerToRawData);
      break;
    }
  }
  // More than the file holds cannot be read: say so before setting aside room for it.
  if (header_length > static_cast<uint64_t>(end)) Fail("Error reading file", pe_exception::error_reading_file);
  file.seekg(0, std::ios::beg);
  header_data_.resize(header_length);
  if (header_length != 0) ReadExactly(file, &header_data_[0], header_length);
  if (ReadFailed(file)) Fail("Error reading file", pe_exception::error_reading_file);
}

pe_section& pe_image::section_covering(uint32_t rva) {
  const uint32_t sa = props_->get_section_alignment();
  for (pe_section& s : sections_) {
    const uint32_t va = s.header().VirtualAddress;
    if (va <= rva && uint64_t{rva} < uint64_t{va} + s.virtual_extent(sa)) return s;
  }
  Fail("No section found by presented address", pe_exception::no_section_found);
}

void pe_image::rva_bytes(uint32_t rva, uint32_t n, void* out) {
  if (header_holds(rva, n, header_data_.size())) {
    memcpy(out, header_data_.data() + rva, n);
    return;
  }
  pe_section& s = section_covering(rva);
  s.pad(props_->get_section_alignment());
  const uint32_t offset = rva - s.header().VirtualAddress;
  if (s.data_length() < uint64_t{offset} + n)
    Fail("RVA and requested data size does not exist inside section", pe_exception::rva_not_inside_section);
  uint8_t* bytes = static_cast<uint8_t*>(out);
  for (uint32_t i = 0; i < n; ++i) bytes[i] = s.byte_at(offset + i);
}

uint32_t pe_image::rva_span(uint32_t base, uint32_t rva) {
  if (base < header_data_.size() && rva < header_data_.size())
    return static_cast<uint32_t>(header_data_.size()) - rva;
  pe_section& s = section_covering(base);
  if (rva < s.header().VirtualAddress)
    Fail("RVA not found inside section", pe_exception::rva_not_inside_section);
  const int64_t span = int64_t{s.header().VirtualAddress} + s.virtual_extent(props_->get_section_alignment()) - rva;
  const int32_t signed_span = static_cast<int32_t>(static_cast<uint32_t>(span));
  return signed_span < 0 ? 0 : static_cast<uint32_t>(signed_span);
}

const char* pe_image::rva_pointer(uint32_t rva, uint32_t* stored, uint32_t* readable) {
  uint32_t held = 0, length = 0;
  const char* at = nullptr;
  if (rva < header_data_.size()) {
    held = length = static_cast<uint32_t>(header_data_.size()) - rva;
    at = header_data_.data() + rva;
  } else {
    pe_section& s = section_covering(rva);
    s.pad(props_->get_section_alignment());
    const uint32_t offset = rva - s.header().VirtualAddress;
    const std::string& raw = s.raw_data();
    held = offset < raw.size() ? static_cast<uint32_t>(raw.size()) - offset : 0;
    length = s.data_length() > offset ? s.data_length() - offset : 0;
    at = raw.data() + std::min<size_t>(offset, raw.size());
  }
  if (stored) *stored = held;
  if (readable) *readable = length;
  return at;
}

bool pe_image::rva_terminated_text(uint32_t rva, std::string& text) {
  const uint32_t span = rva_span(rva, rva);
  if (span < 2) return false;
  uint32_t stored = 0, readable = 0;
  const char* start = rva_pointer(rva, &stored, &readable);
  readable = std::min(span, readable);
  const uint32_t held = std::min(stored, readable);
  if (const void* zero = memchr(start, 0, held)) {
    text.assign(start, static_cast<const char*>(zero));
    return true;
  }
  if (readable > held) {  // the first padding byte ends the text
    text.assign(start, held);
    return true;
  }
  return false;
}

std::vector<import_module> read_import_table(pe_image& image) {
  std::vector<import_module> modules;
  const pe_properties& p = image.properties();
  if (!p.dir_present(image_directory_entry_import)) return modules;

  const uint32_t width = image.is_pe32_plus() ? 8 : 4;
  const uint64_t ordinal_flag = p.get_import_ordinal_flag();
  uint32_t d = p.dir_rva(image_directory_entry_import);
  image_import_descriptor desc = image.rva_value<image_import_descriptor>(d);
  ImportWalkBudget budget;

  while (desc.Name != 0) {
    import_module module;
    if (!image.rva_terminated_text(desc.Name, module.name)) BadImports();
    budget.Charge(sizeof(import_module) + module.name.size());
    module.first_thunk = desc.FirstThunk;
    module.original_first_thunk = desc.OriginalFirstThunk;
    module.timestamp = desc.TimeDateStamp;

    uint32_t iat = desc.FirstThunk;
    uint32_t lookup = desc.OriginalFirstThunk != 0 ? desc.OriginalFirstThunk : desc.FirstThunk;
    const uint64_t first_iat = ThunkAt(image, iat);
    const uint64_t first_lookup = desc.OriginalFirstThunk != 0 ? ThunkAt(image, lookup) : first_iat;

    if (first_iat != 0 && first_lookup != 0) {
      for (;;) {
        const uint64_t v = ThunkAt(image, iat);
        iat += width;
        if (v == 0) break;
        const uint64_t t = ThunkAt(image, lookup);
        lookup += width;

        import_entry entry;
        if (t & ordinal_flag) {
          entry.ordinal = static_cast<uint16_t>(t & 0xFFFF);
        } else {
          if (image.is_pe32_plus() && (t >> 32) != 0) BadImports();
          const uint32_t r = static_cast<uint32_t>(t);
          if (r > 0xFFFFFFFDu) BadImports();
          if (!image.rva_terminated_text(r + 2, entry.name)) BadImports();
          entry.hint = image.rva_value<uint16_t>(r);
        }
        entry.iat_value = v;
        // Every entry repeats its module's name in the import text.
        budget.Charge(sizeof(import_entry) + entry.name.size() + module.name.size());
        module.entries.push_back(std::move(entry));
      }
    }

    if (d > 0xFFFFFFEBu) BadImports();
    d += 20;
    desc = image.rva_value<image_import_descriptor>(d);
    modules.push_back(std::move(module));
  }
  return modules;
}

}  // namespace pe

std::string ImportText(const std::vector<pe::import_module>& modules) {
  std::string text;
  for (const pe::import_module& module : modules) {
    const std::string item_module = NormaliseModuleName(module.name);
    for (const pe::import_entry& entry : module.entries) {
      const std::string function =
          LowerAscii(entry.name.empty() ? OrdinalName(module.name, entry.ordinal) : entry.name);
      if (!text.empty()) text += ',';
      text += item_module;
      text += '.';
      text += function;
    }
  }
  return text;
}

bool ImportHashOfImage(pe::pe_image& image, uint8_t digest[16]) {
  if (!image.properties().dir_present(pe::image_directory_entry_import)) return false;
  const std::string text = ImportText(pe::read_import_table(image));
  Md5Context ctx;
  ctx.init();
  // One update for any text a real image yields; the loop only guards the 32-bit count.
  for (size_t done = 0; done < text.size();) {
    const size_t part = std::min<size_t>(text.size() - done, 0x80000000u);
    ctx.update(text.data() + done, static_cast<uint32_t>(part));
    done += part;
  }
  ctx.final(digest);
  return true;
}
