// vexdigest FILE...: prints "<md5> <imphash> <path>" per file, an empty field as "-", computed
// with the module's own digest code (never the sibling service). It is how a user checks a
// hash that the module reports. Exit status: 0 when every file was read, 1 otherwise, 2 for
// no arguments.
#include <stdio.h>

#include <string>

#include "digests/import_hash.h"
#include "digests/md5.h"

#ifdef _WIN32
#include <windows.h>

#include "digests/file_digests.h"
#include "support/codepage.h"

namespace {

struct Digests {
  std::string md5, imphash;
};

Digests DigestsOf(const std::wstring& path) {
  Digests d;
  const std::wstring md5 = ComputeFileMd5(path);
  d.md5.assign(md5.begin(), md5.end());
  ComputeImportHash(path, d.imphash);
  return d;
}

std::string Printable(const std::wstring& path) {
  try {
    return ToThreadAnsi(path);
  } catch (...) {
    return "?";
  }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fputs("usage: vexdigest FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const Digests d = DigestsOf(argv[i]);
    if (d.md5.empty()) status = 1;
    printf("%s %s %s\n", d.md5.empty() ? "-" : d.md5.c_str(), d.imphash.empty() ? "-" : d.imphash.c_str(),
           Printable(argv[i]).c_str());
  }
  return status;
}

#else
#include <fstream>
#include <vector>

namespace {

// The whole file, streamed through the digest in blocks.
std::string FileMd5(const char* path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  if (!file.is_open()) return std::string();
  Md5Context ctx;
  ctx.init();
  std::vector<char> block(1 << 20);
  while (file) {
    file.read(block.data(), static_cast<std::streamsize>(block.size()));
    ctx.update(block.data(), static_cast<uint32_t>(file.gcount()));
  }
  if (file.bad()) return std::string();
  uint8_t digest[16];
  ctx.final(digest);
  return Md5DigestText(digest);
}

std::string ImportHashOf(const char* path) {
  std::ifstream file(path, std::ios::in | std::ios::binary);
  std::string text;
  if (!file.is_open() || !ImportHashOfStream(file, text)) return std::string();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: vexdigest FILE...\n", stderr);
    return 2;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string md5 = FileMd5(argv[i]);
    const std::string imphash = md5.empty() ? std::string() : ImportHashOf(argv[i]);
    if (md5.empty()) status = 1;
    printf("%s %s %s\n", md5.empty() ? "-" : md5.c_str(), imphash.empty() ? "-" : imphash.c_str(), argv[i]);
  }
  return status;
}
#endif
