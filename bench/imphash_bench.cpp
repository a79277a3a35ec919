// The import hash of a large image against only reading the same file, both from the page
// cache: the hash reads headers, section table and import data only, so it should cost far
// less than the read. The full reader (every section held) is timed beside them for scale.
//   imphash_bench FILE [ROUNDS]
//   imphash_bench --system [ROUNDS]   (Windows) the largest DLL of the system folder with imports
#ifdef _WIN32
#include <windows.h>
#endif
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/goal_line.h"
#include "digests/import_hash.h"
#ifdef _WIN32
#include "support/handles.h"
#endif
#include "tests/reference/pe_image.h"
#include "digests/md5.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

size_t ReadOnly(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<char> block(1 << 16);
  size_t total = 0;
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) || file.gcount() > 0)
    total += static_cast<size_t>(file.gcount());
  return total;
}

std::string FullReaderHash(const char* path) {
  std::ifstream file(path, std::ios::binary);
  pe::pe_image image = pe::open_image(file);
  uint8_t digest[16];
  return ImportHashOfImage(image, digest) ? Md5DigestText(digest) : std::string();
}

std::string Hash(const char* path) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  ImportHashOfStream(file, text);
  return text;
}

#ifdef _WIN32
// The system folder's DLLs, largest first, as a 32-bit program sees them.
std::vector<std::string> SystemImages() {
  char folder[MAX_PATH] = {};
  ::GetSystemDirectoryA(folder, MAX_PATH);
  std::vector<std::pair<uint64_t, std::string>> found;
  WIN32_FIND_DATAA entry{};
  FindHandle find(::FindFirstFileA((std::string(folder) + "\\*.dll").c_str(), &entry));
  if (find) {
    do found.emplace_back((uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow, std::string(folder) + "\\" + entry.cFileName);
    while (::FindNextFileA(find.get(), &entry));
  }
  std::sort(found.rbegin(), found.rend());
  std::vector<std::string> paths;
  for (const auto& f : found) paths.push_back(f.second);
  return paths;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: imphash_bench FILE [ROUNDS]\n", stderr);
    return 2;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 20;
  std::string image = argv[1];
#ifdef _WIN32
  if (image == "--system") {
    image.clear();
    for (const std::string& candidate : SystemImages())
      if (!Hash(candidate.c_str()).empty()) {
        image = candidate;
        break;
      }
  }
#endif
  const char* path = image.c_str();
  double best_read = 1e9, best_hash = 1e9, best_full = 1e9;
  size_t bytes = 0;
  std::string hash, full;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    bytes = ReadOnly(path);
    best_read = std::min(best_read, Seconds(t));
    t = std::chrono::steady_clock::now();
    hash = Hash(path);
    best_hash = std::min(best_hash, Seconds(t));
    t = std::chrono::steady_clock::now();
    full = FullReaderHash(path);
    best_full = std::min(best_full, Seconds(t));
  }
  if (hash.empty() || hash != full) {
    fprintf(stderr, "imphash_bench: %s: import hash \"%s\", full reader \"%s\"\n", path, hash.c_str(), full.c_str());
    return 1;
  }
  printf("import hash %s of %s (%.1f MB), best of %d: read only %.3f ms, import hash %.3f ms, ratio %.3f"
         " (full reader %.2f ms, ratio %.2f)\n",
         hash.c_str(), path, bytes / 1e6, rounds, best_read * 1e3, best_hash * 1e3, best_hash / best_read,
         best_full * 1e3, best_full / best_read);
  char now[64], reference[160];
  snprintf(now, sizeof now, "%.3fx (%.3f ms)", best_hash / best_read, best_hash * 1e3);
  snprintf(reference, sizeof reference, "reading the whole %.1f MB file, %.3f ms", bytes / 1e6, best_read * 1e3);
  bench::GoalLine("import hash of a large image against reading it whole", now, reference, "<= 0.5x",
                  best_hash / best_read <= 0.5);
  return 0;
}
