// The module's MD5 against a reference MD5 on the same bytes in one run: OpenSSL's natively,
// the system's (BCrypt) on Windows. The bytes are read into memory once (a file, or made here
// from a fixed seed), then both hash them in alternating rounds; the best round of each counts.
//   md5_bench FILE|--random=MIB [ROUNDS]
#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/goal_line.h"
#include "digests/md5.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Ours(const std::string& data) {
  Md5Context ctx;
  ctx.init();
  ctx.update(data.data(), static_cast<uint32_t>(data.size()));
  uint8_t digest[16];
  ctx.final(digest);
  return Md5DigestText(digest);
}

#ifdef _WIN32
constexpr const char* kReference = "the system's MD5 (BCrypt)";
std::string Theirs(const std::string& data) {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  unsigned char digest[16] = {};
  bool ok = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, nullptr, 0) >= 0 &&
            BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0) >= 0;
  // One call a GiB at most: the length is a ULONG.
  for (size_t at = 0; ok && at < data.size(); at += 1u << 30) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size() - at, 1u << 30));
    ok = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + at)), n, 0) >= 0;
  }
  ok = ok && BCryptFinishHash(hash, digest, sizeof digest, 0) >= 0;
  if (hash) BCryptDestroyHash(hash);
  if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
  return ok ? Md5DigestText(digest) : std::string("(no system MD5)");
}
#else
constexpr const char* kReference = "OpenSSL";
std::string Theirs(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return Md5DigestText(digest);
}
#endif

// Bytes that compress as badly as random ones, the same in every run.
std::string Made(size_t bytes) {
  std::string data(bytes, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < bytes; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    data[i] = static_cast<char>(x >> 56);
  }
  return data;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: md5_bench FILE|--random=MIB [ROUNDS]\n", stderr);
    return 2;
  }
  const int rounds = argc > 2 ? atoi(argv[2]) : 5;
  std::string data;
  if (strncmp(argv[1], "--random=", 9) == 0) {
    data = Made(static_cast<size_t>(strtoul(argv[1] + 9, nullptr, 10)) << 20);
  } else {
    std::ifstream in(argv[1], std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    data = buffer.str();
  }
  if (data.empty() || data.size() >= 0xFFFFFFFFu) {
    fputs("md5_bench: the bytes must be between 1 byte and 4 GiB\n", stderr);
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
    if (a != b) {
      fprintf(stderr, "md5_bench: digests differ: %s %s\n", a.c_str(), b.c_str());
      return 1;
    }
  }
  const double mb = data.size() / 1e6, ratio = best_theirs / best_ours;
  printf("MD5 of %.0f MB, best of %d rounds: module %.0f MB/s, %s %.0f MB/s, ratio %.3f\n", mb, rounds,
         mb / best_ours, kReference, mb / best_theirs, ratio);
  char now[64], reference[96];
  snprintf(now, sizeof now, "%.2fx (%.0f MB/s)", ratio, mb / best_ours);
  snprintf(reference, sizeof reference, "%s on the same bytes, %.0f MB/s", kReference, mb / best_theirs);
  bench::GoalLine("MD5 against a reference MD5, speed", now, reference, ">= 0.95x", ratio >= 0.95);
  return 0;
}
