// The module's MD5 against OpenSSL's on the same bytes in one run: the file is read into
// memory once, then both hash it in alternating rounds; the best round of each counts.
//   md5_bench FILE [ROUNDS]
#include <openssl/evp.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "digests/md5.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Hashes the whole buffer in one update with a context of its own, so no round carries state into
// the next. The length goes in as 32 bits, which is why main turns larger files away first.
std::string Ours(const std::string& data) {
  Md5Context ctx;
  ctx.init();
  ctx.update(data.data(), static_cast<uint32_t>(data.size()));
  uint8_t digest[16];
  ctx.final(digest);
  return Md5DigestText(digest);
}

// Same text function as in Ours, so main can compare the two strings directly and both timings
// carry the same formatting cost.
std::string Theirs(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return Md5DigestText(digest);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: md5_bench FILE [ROUNDS]\n", stderr);
    return 2;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  const std::string data = buffer.str();
  // A file that could not be opened leaves the string empty and ends here as well.
  if (data.empty() || data.size() >= 0xFFFFFFFFu) {
    fputs("md5_bench: the file must hold between 1 byte and 4 GiB\n", stderr);
    return 1;
  }
  double best_ours = 1e9, best_theirs = 1e9;
  for (int r = 0; r < rounds; ++r) {
    auto t = std::chrono::steady_clock::now();
    const std::string a = Ours(data);
    best_ours = std::min(best_ours, Seconds(t));
    t = std::chrono::steady_clock::now();
    const std::string b = Theirs(data);
    best_theirs = std::min(best_theirs, Seconds(t));
    // Compared outside both timed spans; a mismatch ends the run before any speed is printed.
    if (a != b) {
      fprintf(stderr, "md5_bench: digests differ: %s %s\n", a.c_str(), b.c_str());
      return 1;
    }
  }
  // MB is 10^6 bytes. With 100 MB, 0.20 s here and 0.16 s in OpenSSL give 500 and 625 MB/s and a
  // ratio of 0.80; above 1 the module is the faster one.
  const double mb = data.size() / 1e6;
  printf("MD5 of %.0f MB, best of %d rounds: module %.0f MB/s, OpenSSL %.0f MB/s, ratio %.3f\n", mb, rounds,
         mb / best_ours, mb / best_theirs, best_theirs / best_ours);
  return 0;
}
