#include <windows.h>
#include <limits.h>
#include <string.h>

#include <vector>

#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "digests/import_hash.h"
#include "digests/import_scan.h"
#include "digests/md5.h"
#include "digests/pe_format.h"
#include "siblings/contained_call.h"
#include "support/codepage.h"
#include "support/handles.h"
#include "support/system_seam.h"

namespace {

void (*volatile g_readHook)() = nullptr;

// The image file through a handle its caller holds.
class HandleSource final : public pe::byte_source {
 public:
  explicit HandleSource(HANDLE file) : file_(file) {}
  bool usable() override { return true; }
  bool length(uint64_t& out) override {
    LARGE_INTEGER size{};
    if (!vex::ImageCallAllowed(vex::ImageCall::FileSize)) return false;
    if (!::GetFileSizeEx(file_, &size) || size.QuadPart < 0) return false;
    out = static_cast<uint64_t>(size.QuadPart);
    return true;
  }
  bool read_at(uint64_t offset, void* out, uint32_t n) override {
    if (void (*hook)() = g_readHook) hook();
    if (!vex::ImageCallAllowed(vex::ImageCall::ReadFile)) return false;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ::ReadFile(file_, out, n, &got, &at) && got == n;
  }

 private:
  HANDLE file_;
};

// The file, its pages and the digest belong to this frame, and the scan allocates nothing of
// its own: a fault inside the contained scan ends it without anything left to free.
bool ImportHashOfFile(const std::wstring& path, std::string& text) {
  if (!vex::ImageCallAllowed(vex::ImageCall::OpenFile)) return false;
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  HandleSource source(file.get());
  uint64_t length = 0;
  if (!source.length(length)) return false;
  std::vector<uint8_t> pages(pe::scan_buffer_bytes(length));
  uint8_t digest[16];
  int result = pe::pe_exception::error_reading_file;
  vex::CallContained([&] { result = pe::import_hash_scan(source, pages.data(), static_cast<uint32_t>(pages.size()), digest); });
  if (result != pe::scan_hashed) return false;
  text = Md5DigestText(digest);
  return true;
}

}  // namespace

ImportScanReadHook ZuSetImportScanReadHook(ImportScanReadHook hook) {
  const ImportScanReadHook previous = g_readHook;
  g_readHook = hook;
  return previous;
}

bool ComputeImportHash(const std::wstring& path, std::string& text) {
  try {
    return ImportHashOfFile(path, text);
  } catch (...) {
    return false;
  }
}

bool ComputeImportHash(const std::string& path, std::string& text) {
  try {
    // The narrow path is in the thread's code page; it is opened by its wide form.
    return ImportHashOfFile(FromThreadAnsi(path), text);
  } catch (...) {
    return false;
  }
}

bool GetImportHash(const std::wstring& path, std::wstring& out) {
  if (IDigestService* service = DigestService()) {
    // Once the service is there its answer is final, a failure included.
    return AskDigestService(*service, DigestKind::ImportHash, path, out);
  }

  // The file is opened by the path as given, as the MD5 opens it: a name outside the thread's
  // code page would come back from it as another name, or one no file has.
  std::string text;
  const bool hashed = ComputeImportHash(path, text);
  out = hashed ? FromThreadAnsi(text) : std::wstring();
  return !out.empty();
}
