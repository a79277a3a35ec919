// The MD5 of an image file: the digest service's answer, or the file read whole and hashed here.
#include <windows.h>

#include <memory>
#include <new>

#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "digests/md5.h"
#include "support/handles.h"
#include "support/system_seam.h"

// An empty result stands for a failure at whichever step; a file of zero bytes still gets a
// digest, that of no input.
std::wstring ComputeFileMd5(const std::wstring& path) {
  using vex::ImageCall;
  if (!vex::ImageCallAllowed(ImageCall::OpenFile)) return std::wstring();
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return std::wstring();
  if (!vex::ImageCallAllowed(ImageCall::FileSize)) return std::wstring();
  DWORD high = 0;
  const DWORD size = ::GetFileSize(file.get(), &high);
  // INVALID_FILE_SIZE is 0xFFFFFFFF, so a file of exactly 4,294,967,295 bytes is turned away along
  // with those of 4 GB and more.
  if (high != 0 || size == INVALID_FILE_SIZE) return std::wstring();

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!buffer) return std::wstring();
  DWORD read = 0;
  if (!vex::ImageCallAllowed(ImageCall::ReadFile)) return std::wstring();
  // A file that shrank after its size was taken gives a short read, which must not be hashed as if
  // whole.
  if (!::ReadFile(file.get(), buffer.get(), size, &read, nullptr) || read != size) return std::wstring();

  Md5Context ctx;
  ctx.init();
  ctx.update(buffer.get(), size);
  uint8_t digest[16];
  ctx.final(digest);
  const std::string text = Md5DigestText(digest);
  return std::wstring(text.begin(), text.end());
}

bool GetFileMd5(const std::wstring& path, std::wstring& out) {
  if (IDigestService* service = DigestService()) {
    if (AskDigestService(*service, DigestKind::FileMd5, path, out)) return true;
  }
  // A failed service answer falls through to the local hash, which overwrites out even when it
  // ends up empty.
  out = ComputeFileMd5(path);
  return !out.empty();
}
