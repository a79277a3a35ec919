// Stand-in for the signature service CertProbe.dll: "QueryInterface" with code 272 hands out
// an ICertProbe whose GetSignName writes the Authenticode signer's name of a file, read with
// the system's crypto API, and nothing for an unsigned file.
//
// Build switches for the test variants: CERTPROBE_NO_EXPORT (no "QueryInterface"),
// CERTPROBE_NULL_INTERFACE (non-zero result, no interface), CERTPROBE_ZERO_RESULT (an
// interface but result 0), CERTPROBE_QUERY_FAULT (access violation inside "QueryInterface"),
// CERTPROBE_SIGN_FAULT (GetSignName writes part of a name, then faults),
// CERTPROBE_SIGN_THROW (GetSignName raises a C++ exception the way an MSVC-built module does),
// CERTPROBE_FILL_AREA (GetSignName fills the whole area with 'A' and no terminator).
#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "siblings/sibling_interfaces.h"

namespace {

constexpr DWORD kAreaUnits = kSignNameAreaBytes / sizeof(wchar_t);

volatile LONG g_queryCalls = 0;

[[maybe_unused]] __attribute__((noinline)) void WriteThroughNull() {
  volatile int* p = nullptr;
  *p = 1;
}

// The signer's simple display name (its CN) of an embedded signature, into the area.
[[maybe_unused]] bool WriteSignerName(const wchar_t* path, wchar_t* area) {
  DWORD encoding = 0, contentType = 0, formatType = 0;
  HCERTSTORE store = nullptr;
  HCRYPTMSG message = nullptr;
  if (!::CryptQueryObject(CERT_QUERY_OBJECT_FILE, path, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, &encoding, &contentType, &formatType, &store, &message,
                          nullptr)) {
    return false;
  }
  bool written = false;
  DWORD size = 0;
  if (::CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, nullptr, &size) && size) {
    std::vector<BYTE> buffer(size);
    if (::CryptMsgGetParam(message, CMSG_SIGNER_INFO_PARAM, 0, buffer.data(), &size)) {
      const auto* signer = reinterpret_cast<const CMSG_SIGNER_INFO*>(buffer.data());
      CERT_INFO wanted{};
      wanted.Issuer = signer->Issuer;
      wanted.SerialNumber = signer->SerialNumber;
      if (PCCERT_CONTEXT cert = ::CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                             CERT_FIND_SUBJECT_CERT, &wanted, nullptr)) {
        written = ::CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, area, kAreaUnits) > 1;
        ::CertFreeCertificateContext(cert);
      }
    }
  }
  ::CryptMsgClose(message);
  ::CertCloseStore(store, 0);
  return written;
}

class CertProbe final : public ICertProbe {
 public:
  int Reserved0() override { return 0; }
  int GetSignName(const wchar_t* path, void* area) override {
    auto* text = static_cast<wchar_t*>(area);
#if defined(CERTPROBE_SIGN_FAULT)
    (void)path;
    text[0] = L'P';
    text[1] = L'a';
    text[2] = L'r';
    WriteThroughNull();
    return 1;
#elif defined(CERTPROBE_FILL_AREA)
    (void)path;
    for (DWORD i = 0; i < kAreaUnits; ++i) text[i] = L'A';
    return 1;
#elif defined(CERTPROBE_SIGN_THROW)
    (void)path;
    (void)text;
    ULONG_PTR args[3] = {0x19930520, 0, 0};
    ::RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, args);
    return 1;
#else
    if (!path || !text) return 0;
    return WriteSignerName(path, text) ? 1 : 0;
#endif
  }
};

CertProbe g_probe;

}  // namespace

#ifndef CERTPROBE_NO_EXPORT
extern "C" __declspec(dllexport) int __stdcall QueryInterface(int code, void** service) {
  ::InterlockedIncrement(&g_queryCalls);
#if defined(CERTPROBE_QUERY_FAULT)
  (void)code;
  (void)service;
  WriteThroughNull();
  return 1;
#elif defined(CERTPROBE_NULL_INTERFACE)
  (void)code;
  *service = nullptr;
  return 1;
#elif defined(CERTPROBE_ZERO_RESULT)
  (void)code;
  *service = static_cast<ICertProbe*>(&g_probe);
  return 0;
#else
  if (code != kServiceQueryCode || !service) return 0;
  *service = static_cast<ICertProbe*>(&g_probe);
  return 1;
#endif
}
#endif

// Calls of "QueryInterface" so far, for tests.
extern "C" __declspec(dllexport) LONG __stdcall StandinQueryCount() { return g_queryCalls; }
