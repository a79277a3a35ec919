// Stand-in for the host product's digest service. The ordinary build answers as the real
// service would: the file MD5 from the platform's crypto provider, the import hash from the
// module's own code. Test variants answer 0, fault inside the call, or answer non-hex text.
#include <windows.h>
#include <wincrypt.h>

#include <fstream>
#include <string>

#include "digests/import_hash.h"
#include "siblings/sibling_interfaces.h"
#include "support/handles.h"

namespace {

// QueryInterface hands out one static service object, whose two digest methods write text into the
// caller's wide-character area and return 1, or return 0 on failure. In the ordinary build both
// pass their result through Answer. The DIGESTOR_ switches replace both method bodies at compile
// time, leaving some helpers without a caller.
LONG g_queries = 0;

[[maybe_unused]] int Answer(wchar_t* area, const std::wstring& text) {
  // copy adds no terminator, so the next line writes it. Longer text is cut to kDigestAreaUnits -
  // 1 characters; the area must hold kDigestAreaUnits.
  text.copy(area, kDigestAreaUnits - 1);
  area[std::min(text.size(), kDigestAreaUnits - 1)] = L'\0';
  return 1;
}

[[maybe_unused]] std::wstring HexText(const BYTE* bytes, DWORD n) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  std::wstring text;
  for (DWORD i = 0; i < n; ++i) {
    // High nibble first: 0xA3 becomes "a3", so 16 bytes give 32 digits.
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 15];
  }
  return text;
}

[[maybe_unused]] bool CryptoMd5(const wchar_t* path, std::wstring& text) {
  // Sharing write and delete access lets a file be hashed while another process holds it open for
  // writing.
  FileHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  HCRYPTPROV provider = 0;
  if (!::CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return false;
  HCRYPTHASH hash = 0;
  bool ok = ::CryptCreateHash(provider, CALG_MD5, 0, 0, &hash) != FALSE;
  static BYTE chunk[1 << 16];
  for (DWORD read = 0; ok;) {
    // End of file is a successful read of 0 bytes, which leaves ok true, so an empty file still
    // gets a digest. A failed read leaves it false.
    ok = ::ReadFile(file.get(), chunk, sizeof chunk, &read, nullptr) != FALSE;
    if (!ok || read == 0) break;
    ok = ::CryptHashData(hash, chunk, read, 0) != FALSE;
  }
  BYTE digest[16];
  DWORD size = sizeof digest;
  ok = ok && ::CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == 16;
  if (hash) ::CryptDestroyHash(hash);
  ::CryptReleaseContext(provider, 0);
  if (ok) text = HexText(digest, 16);
  return ok;
}

[[noreturn, maybe_unused]] void Fault(wchar_t* area) {
  area[0] = L'x';  // a partial answer the caller must not take
  *static_cast<volatile int*>(nullptr) = 0;
  __builtin_unreachable();
}

class DigestService final : public IDigestService {
 public:
  int FileMd5(const wchar_t* path, wchar_t* area) override {
#if defined(DIGESTOR_ANSWERS_ZERO)
    // The area is filled despite the 0 result, so a caller that ignores the result would pick up
    // this text.
    Answer(area, L"0000000000000000000000000000dead");
    return 0;
#elif defined(DIGESTOR_FAULTS)
    Fault(area);
#elif defined(DIGESTOR_NON_HEX)
    // At most 10 characters of the path follow the 15-character prefix.
    return Answer(area, L"Service MD5 of " + std::wstring(path).substr(0, 10));
#else
    std::wstring text;
    return CryptoMd5(path, text) ? Answer(area, text) : 0;
#endif
  }

  int Reserved1() override { return 0; }

  int ImportHash(const wchar_t* path, wchar_t* area) override {
#if defined(DIGESTOR_ANSWERS_ZERO)
    Answer(area, L"0000000000000000000000000000dead");
    return 0;
#elif defined(DIGESTOR_FAULTS)
    Fault(area);
#elif defined(DIGESTOR_NON_HEX)
    return Answer(area, L"Service IMPHASH");
#else
    std::ifstream file(path, std::ios::in | std::ios::binary);
    std::string text;
    // On failure the area stays untouched.
    if (!file.is_open() || !ImportHashOfStream(file, text)) return 0;
    return Answer(area, std::wstring(text.begin(), text.end()));
#endif
  }
};

DigestService g_service;

}  // namespace

extern "C" __declspec(dllexport) int __stdcall QueryInterface(int code, void** service) {
  ::InterlockedIncrement(&g_queries);
  // A refused query has already been counted and leaves *service unchanged.
  if (!service || code != kServiceQueryCode) return 0;
  *service = static_cast<IDigestService*>(&g_service);
  return 1;
}

// For the tests: how often the module asked for the service.
extern "C" __declspec(dllexport) LONG __stdcall QueryCount() { return g_queries; }
