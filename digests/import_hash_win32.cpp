#include <windows.h>
#include <limits.h>
#include <string.h>

#include <fstream>

#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "digests/import_hash.h"
#include "siblings/contained_call.h"
#include "support/codepage.h"

namespace {

// The path in the thread's code page for the narrow open. A character the code page lacks
// becomes its default character, never a look-alike: "\u0100" read as "A" would name another
// file, whose hash would then be taken for this one's.
std::string NarrowPath(const std::wstring& path) {
  if (path.empty()) return std::string();
  if (path.size() > static_cast<size_t>(INT_MAX)) throw CodePageError("text too long");
  const int units = static_cast<int>(path.size());
  int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, path.data(), units, nullptr, 0, nullptr, nullptr);
  // A UTF-8 thread code page takes no flags, and it has every character anyway.
  if (bytes <= 0 && ::GetLastError() == ERROR_INVALID_FLAGS) return ToThreadAnsi(path);
  if (bytes <= 0) throw CodePageError("WideCharToMultiByte failed");
  std::string out(static_cast<size_t>(bytes), '\0');
  bytes = ::WideCharToMultiByte(CP_THREAD_ACP, WC_NO_BEST_FIT_CHARS, path.data(), units, &out[0], bytes, nullptr, nullptr);
  if (bytes <= 0) throw CodePageError("WideCharToMultiByte failed");
  out.resize(static_cast<size_t>(bytes));
  return out;
}

}  // namespace

bool ComputeImportHash(const std::string& path, std::string& text) {
  try {
    // The narrow path is in the thread's code page; the C runtime would read it in the
    // process's, so it is opened by its wide form.
    std::ifstream file(FromThreadAnsi(path).c_str(), std::ios::in | std::ios::binary);
    if (!file.is_open()) return false;
    return ImportHashOfStream(file, text);
  } catch (...) {
    return false;
  }
}

bool GetImportHash(const std::wstring& path, std::wstring& out) {
  if (IDigestService* service = DigestService()) {
    // Once the service is there its answer is final, a failure included.
    return AskDigestService(*service, DigestKind::ImportHash, path, out);
  }

  const std::string narrow = NarrowPath(path);
  char hash[33] = {};
  // Nothing of the computation's frame is unwound after a fault: the text leaves it by value.
  vex::CallContained([&] {
    std::string text;
    if (ComputeImportHash(narrow, text) && text.size() < sizeof hash) memcpy(hash, text.data(), text.size());
  });
  out = FromThreadAnsi(hash);
  return !out.empty();
}
