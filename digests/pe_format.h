// The Portable Executable records (PE32 and PE32+) as stored, the reader's rejections, and the
// NT headers of either kind behind one interface. All little-endian, read as stored.
#pragma once

#include <stdint.h>

#include <istream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the image records are read as stored: a little-endian host is required"
#endif

namespace pe {

class pe_exception : public std::runtime_error {
 public:
  enum exception_id {
    pe_stream_bad = 1,
    bad_dos_header = 2,
    cannot_reach_nt_headers = 3,
    error_reading_nt_headers = 4,
    error_reading_data_directories = 5,
    error_reading_file = 6,
    bad_pe_signature = 7,
    incorrect_number_of_sections = 10,
    incorrect_section_alignment = 12,
    incorrect_file_alignment = 13,
    incorrect_size_of_image = 14,
    incorrect_size_of_headers = 15,
    cannot_reach_section_headers = 16,
    zero_section_sizes = 17,
    incorrect_section_address_or_size = 18,
    section_data_unreachable = 20,
    no_section_found = 21,
    section_table_incorrect = 22,
    directory_does_not_exist = 23,
    rva_not_inside_section = 24,
    error_reading_section_header = 25,
    incorrect_import_directory = 29,
  };

  pe_exception(const char* text, exception_id id) : std::runtime_error(text), id_(id) {}
  exception_id get_id() const noexcept { return id_; }

 private:
  exception_id id_;
};

#pragma pack(push, 1)
struct image_dos_header {
  uint16_t e_magic, e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum,
      e_ip, e_cs, e_lfarlc, e_ovno;
  uint16_t e_res[4];
  uint16_t e_oemid, e_oeminfo;
  uint16_t e_res2[10];
  int32_t e_lfanew;
};

struct image_file_header {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};

struct image_data_directory {
  uint32_t VirtualAddress;
  uint32_t Size;
};

inline constexpr uint32_t image_numberof_directory_entries = 16;
inline constexpr uint32_t image_directory_entry_import = 1;

struct image_optional_header32 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint,
      BaseOfCode, BaseOfData, ImageBase, SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion,
      MinorImageVersion, MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint32_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit,
      LoaderFlags, NumberOfRvaAndSizes;
  image_data_directory DataDirectory[image_numberof_directory_entries];
};

struct image_optional_header64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData, AddressOfEntryPoint,
      BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion, MajorImageVersion,
      MinorImageVersion, MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  uint32_t LoaderFlags, NumberOfRvaAndSizes;
  image_data_directory DataDirectory[image_numberof_directory_entries];
};

struct image_nt_headers32 {
  uint32_t Signature;
  image_file_header FileHeader;
  image_optional_header32 OptionalHeader;
};

struct image_nt_headers64 {
  uint32_t Signature;
  image_file_header FileHeader;
  image_optional_header64 OptionalHeader;
};

struct image_section_header {
  uint8_t Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};

struct image_import_descriptor {
  uint32_t OriginalFirstThunk;
  uint32_t TimeDateStamp;
  uint32_t ForwarderChain;
  uint32_t Name;
  uint32_t FirstThunk;
};

struct image_tls_directory32 {
  uint32_t StartAddressOfRawData, EndAddressOfRawData, AddressOfIndex, AddressOfCallBacks,
      SizeOfZeroFill, Characteristics;
};

struct image_tls_directory64 {
  uint64_t StartAddressOfRawData, EndAddressOfRawData, AddressOfIndex, AddressOfCallBacks;
  uint32_t SizeOfZeroFill, Characteristics;
};

struct image_load_config_directory32 {
  uint32_t Size, TimeDateStamp;
  uint16_t MajorVersion, MinorVersion;
  uint32_t GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout,
      DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold, LockPrefixTable,
      MaximumAllocationSize, VirtualMemoryThreshold, ProcessHeapFlags, ProcessAffinityMask;
  uint16_t CSDVersion, Reserved1;
  uint32_t EditList, SecurityCookie, SEHandlerTable, SEHandlerCount;
};

struct image_load_config_directory64 {
  uint32_t Size, TimeDateStamp;
  uint16_t MajorVersion, MinorVersion;
  uint32_t GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout;
  uint64_t DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold, LockPrefixTable,
      MaximumAllocationSize, VirtualMemoryThreshold, ProcessAffinityMask;
  uint32_t ProcessHeapFlags;
  uint16_t CSDVersion, Reserved1;
  uint64_t EditList, SecurityCookie, SEHandlerTable, SEHandlerCount;
};
#pragma pack(pop)

static_assert(sizeof(image_dos_header) == 64, "IMAGE_DOS_HEADER");
static_assert(sizeof(image_file_header) == 20, "IMAGE_FILE_HEADER");
static_assert(sizeof(image_optional_header32) == 224, "IMAGE_OPTIONAL_HEADER32");
static_assert(sizeof(image_optional_header64) == 240, "IMAGE_OPTIONAL_HEADER64");
static_assert(sizeof(image_nt_headers32) == 248, "IMAGE_NT_HEADERS32");
static_assert(sizeof(image_nt_headers64) == 264, "IMAGE_NT_HEADERS64");
static_assert(sizeof(image_section_header) == 40, "IMAGE_SECTION_HEADER");
static_assert(sizeof(image_import_descriptor) == 20, "IMAGE_IMPORT_DESCRIPTOR");
static_assert(sizeof(image_tls_directory32) == 24 && sizeof(image_tls_directory64) == 40, "TLS");
static_assert(sizeof(image_load_config_directory32) == 72, "IMAGE_LOAD_CONFIG_DIRECTORY32");
static_assert(sizeof(image_load_config_directory64) == 112, "IMAGE_LOAD_CONFIG_DIRECTORY64");

// One kind of image as a parameter set of pe_properties_generic: its NT headers and optional
// header records, the Magic it requires, its address width, its import ordinal flag, and its
// TLS and load-configuration directory records (named for completeness, not read).
template <typename NtHeaders, typename OptHeaders, uint16_t Magic, typename Address, uint64_t OrdinalFlag,
          typename TlsDirectory, typename LoadConfigDirectory>
struct pe_types {
  typedef NtHeaders NtHeadersType;
  typedef OptHeaders OptHeadersType;
  typedef Address BaseSize;
  typedef TlsDirectory TLSStruct;
  typedef LoadConfigDirectory ConfigStruct;
  static constexpr uint16_t Id = Magic;
  static constexpr uint64_t ImportSnapFlag = OrdinalFlag;
};

typedef pe_types<image_nt_headers32, image_optional_header32, 0x10B, uint32_t, 0x80000000ull, image_tls_directory32,
                 image_load_config_directory32>
    pe_types_class_32;
typedef pe_types<image_nt_headers64, image_optional_header64, 0x20B, uint64_t, 0x8000000000000000ull,
                 image_tls_directory64, image_load_config_directory64>
    pe_types_class_64;

// The NT headers of either kind, behind one interface.
class pe_properties {
 public:
  virtual std::unique_ptr<pe_properties> duplicate() const = 0;
  virtual ~pe_properties() = default;

  virtual bool dir_present(uint32_t index) const = 0;
  virtual uint32_t dir_rva(uint32_t index) const = 0;
  virtual uint32_t dir_size(uint32_t index) const = 0;
  virtual bool is_pe32_plus() const = 0;
  virtual uint32_t get_file_alignment() const = 0;
  virtual uint32_t get_section_alignment() const = 0;
  virtual uint32_t get_size_of_image() const = 0;
  virtual uint32_t get_number_of_rvas_and_sizes() const = 0;
  virtual void set_number_of_rvas_and_sizes(uint32_t number) = 0;
  virtual uint32_t get_size_of_headers() const = 0;
  virtual uint16_t get_size_of_optional_header() const = 0;
  virtual uint32_t get_pe_signature() const = 0;
  virtual uint16_t get_magic() const = 0;
  virtual uint16_t get_number_of_sections() const = 0;
  virtual char* get_nt_headers_ptr() = 0;
  virtual uint32_t get_sizeof_nt_header() const = 0;
  virtual uint16_t get_needed_magic() const = 0;

  // Header fields the reader itself does not need.
  virtual uint16_t get_machine() const = 0;
  virtual uint16_t get_characteristics() const = 0;
  virtual uint16_t get_subsystem() const = 0;
  virtual uint32_t get_ep() const = 0;
  virtual void set_ep(uint32_t rva) = 0;
  virtual uint64_t get_image_base_64() const = 0;
  virtual uint64_t get_import_ordinal_flag() const = 0;
};

template <typename PEClassType>
class pe_properties_generic final : public pe_properties {
 public:
  typedef typename PEClassType::NtHeadersType nt_headers;

  pe_properties_generic() : nt_headers_() {}

  std::unique_ptr<pe_properties> duplicate() const override {
    return std::make_unique<pe_properties_generic>(*this);
  }

  bool dir_present(uint32_t index) const override {
    return index <= opt().NumberOfRvaAndSizes - 1 && index < image_numberof_directory_entries &&
           opt().DataDirectory[index].VirtualAddress != 0;
  }
  uint32_t dir_rva(uint32_t index) const override { return directory(index).VirtualAddress; }
  uint32_t dir_size(uint32_t index) const override { return directory(index).Size; }
  bool is_pe32_plus() const override { return PEClassType::Id == 0x20B; }
  uint32_t get_file_alignment() const override { return opt().FileAlignment; }
  uint32_t get_section_alignment() const override { return opt().SectionAlignment; }
  uint32_t get_size_of_image() const override { return opt().SizeOfImage; }
  uint32_t get_number_of_rvas_and_sizes() const override { return opt().NumberOfRvaAndSizes; }
  void set_number_of_rvas_and_sizes(uint32_t number) override {
    nt_headers_.OptionalHeader.NumberOfRvaAndSizes = number;
  }
  uint32_t get_size_of_headers() const override { return opt().SizeOfHeaders; }
  uint16_t get_size_of_optional_header() const override {
    return nt_headers_.FileHeader.SizeOfOptionalHeader;
  }
  uint32_t get_pe_signature() const override { return nt_headers_.Signature; }
  uint16_t get_magic() const override { return opt().Magic; }
  uint16_t get_number_of_sections() const override { return nt_headers_.FileHeader.NumberOfSections; }
  char* get_nt_headers_ptr() override { return reinterpret_cast<char*>(&nt_headers_); }
  uint32_t get_sizeof_nt_header() const override { return sizeof(nt_headers); }
  uint16_t get_needed_magic() const override { return PEClassType::Id; }

  uint16_t get_machine() const override { return nt_headers_.FileHeader.Machine; }
  uint16_t get_characteristics() const override { return nt_headers_.FileHeader.Characteristics; }
  uint16_t get_subsystem() const override { return opt().Subsystem; }
  uint32_t get_ep() const override { return opt().AddressOfEntryPoint; }
  void set_ep(uint32_t rva) override { nt_headers_.OptionalHeader.AddressOfEntryPoint = rva; }
  uint64_t get_image_base_64() const override { return opt().ImageBase; }
  uint64_t get_import_ordinal_flag() const override { return PEClassType::ImportSnapFlag; }

 private:
  const typename PEClassType::OptHeadersType& opt() const { return nt_headers_.OptionalHeader; }
  const image_data_directory& directory(uint32_t index) const {
    if (index >= opt().NumberOfRvaAndSizes || index >= image_numberof_directory_entries)
      throw pe_exception("Specified directory does not exist", pe_exception::directory_does_not_exist);
    return opt().DataDirectory[index];
  }

  nt_headers nt_headers_;
};

typedef pe_properties_generic<pe_types_class_32> pe_properties_32;
typedef pe_properties_generic<pe_types_class_64> pe_properties_64;

// x rounded up to a power-of-two alignment a, in unsigned 32-bit arithmetic.
inline uint32_t round_up(uint32_t x, uint32_t a) {
  return (x & (a - 1)) == 0 ? x : (x & ~(a - 1)) + a;
}

// Whether n bytes at rva lie within the header bytes of an image whose header copy is
// header_length bytes long.
inline bool header_holds(uint32_t rva, uint32_t n, size_t header_length) {
  return rva <= 0xFFFFFFFFu - n && rva + n <= header_length;
}

struct import_entry {
  std::string name;     // empty for an import by ordinal
  uint16_t hint = 0;    // 0 for an import by ordinal
  uint16_t ordinal = 0; // 0 for an import by name
  uint64_t iat_value = 0;
};

struct import_module {
  std::string name;
  uint32_t first_thunk = 0;
  uint32_t original_first_thunk = 0;
  uint32_t timestamp = 0;
  std::vector<import_entry> entries;
};

}  // namespace pe
