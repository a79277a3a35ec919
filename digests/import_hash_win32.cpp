#include <windows.h>
#include <limits.h>
#include <string.h>

#include <fstream>

#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "digests/import_hash.h"
#include "siblings/contained_call.h"
#include "support/codepage.h"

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

  const std::string narrow = ToThreadAnsiPath(path);
  char hash[33] = {};
  // Nothing of the computation's frame is unwound after a fault: the text leaves it by value.
  vex::CallContained([&] {
    std::string text;
    if (ComputeImportHash(narrow, text) && text.size() < sizeof hash) memcpy(hash, text.data(), text.size());
  });
  out = FromThreadAnsi(hash);
  return !out.empty();
}
