// Memory a record costs the host, in-process under Wine: the committed private pages of the
// whole process before and after 20,000 records go into the tree, per record. Every C++
// allocation comes from the module's own heap (its allocator is linked in, as in the DLL) and
// the records from the engine's record heap, so the pages are the ones the module would commit.
//   record_memory_bench [RECORDS]
// Records sit in 8-deep chains (every child linked to its parent) and are assembled as the
// start events leave them: a 260-character image path and a 500-character command line of its
// own, and the image's signer, digests and file times as the kept digests hand them out, for
// records of 20 images. Printed beside it, from the same run: the same records with empty texts
// (what the record and its index entries cost alone), and records whose every image is their
// own (nothing to share but the parent's texts).
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_seam.h"
#include "engine/process_env_library.h"
#include "support/system_seam.h"

namespace {

constexpr uint64_t kSecond = 10000000ull;
constexpr uint64_t kNow = kBenchNow;
constexpr uint32_t kFirstPid = 1000;
constexpr int kDepth = 8;
constexpr size_t kImages = 20;

// Committed private pages of the process: the heaps, the record heap and everything else the
// program allocated.
size_t CommittedPrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION m;
  for (const char* at = nullptr; VirtualQuery(at, &m, sizeof(m)) == sizeof(m);) {
    if (m.State == MEM_COMMIT && m.Type == MEM_PRIVATE) total += m.RegionSize;
    const char* next = static_cast<const char*>(m.BaseAddress) + m.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total;
}

std::wstring Text(const wchar_t* stem, uint32_t n, size_t length) {
  std::wstring t = stem + std::to_wstring(n) + L"\\";
  while (t.size() < length) t += static_cast<wchar_t>(L'a' + (t.size() * 7 + n) % 26);
  t.resize(length);
  t.shrink_to_fit();  // as exact as an event's texts
  return t;
}

// One image's texts as the kept digests hold them, in the record's own text type.
using RecordText = decltype(ProcessItem::ProcessPath);
struct Image {
  RecordText path, signer, md5, impHash, created, changed;
};
Image MakeImage(uint32_t n) {
  Image image;
  image.path = Text(L"C:\\Program Files\\Vendor\\", n, 260);
  image.signer = L"Example Software Corporation";
  image.md5 = Text(L"", n, 32);
  image.impHash = Text(L"", n + 1, 32);
  image.created = L"2024-01-02 03:04:05";
  image.changed = L"2024-02-03 04:05:06";
  return image;
}

enum class Texts { Empty, SharedImages, OwnImages };

// Committed bytes per record for `records` records in 8-deep chains.
double BytesPerRecord(size_t records, Texts texts) {
  BenchSeam seam(kFirstPid + 4 * records + 8);
  std::vector<Image> images;
  if (texts == Texts::SharedImages)
    for (uint32_t i = 0; i < kImages; ++i) images.push_back(MakeImage(i));
  // The engine and the bench's own bookkeeping exist before the first count.
  auto engine = std::make_unique<CZuProcessEnvLibrary>();
  const size_t before = CommittedPrivateBytes();
  uint32_t pid = kFirstPid;
  uint64_t creation = kNow - 100000 * kSecond;
  for (size_t done = 0; done < records;) {
    uint32_t parent = 4;
    for (int d = 0; d < kDepth && done < records; ++d, ++done, pid += 4, creation += kSecond) {
      seam.Set(pid, parent, creation);
      ProcessItem* item = engine->AllocateItem();
      if (!item) return -1;
      item->ProcessId = pid;
      item->ParentProcessId = parent;
      item->ProcessUid = pid ^ creation;
      item->ParentProcessUid = parent ^ (creation - kSecond);
      if (texts != Texts::Empty) {
        item->ProcessCommandLine = Text(L"\"C:\\Program Files\\Vendor\\app.exe\" --job ", pid, 500);
        item->ProcessWorkDirectory = L"C:\\Users\\service\\AppData\\Local\\Temp";
        item->ProcessCreationTime = L"2024-10-11 12:13:14";
        item->ProcessFileSize = 123456;
      }
      if (texts == Texts::SharedImages) {
        const Image& image = images[done % kImages];
        item->ProcessPath = image.path;
        item->ProcessSignName = image.signer;
        item->ProcessHash = image.md5;
        item->ProcessImpHash = image.impHash;
        item->ProcessFileCreationTime = image.created;
        item->ProcessFileChangeTime = image.changed;
      } else if (texts == Texts::OwnImages) {
        const Image image = MakeImage(pid);
        item->ProcessPath = image.path;
        item->ProcessSignName = image.signer;
        item->ProcessHash = image.md5;
        item->ProcessImpHash = image.impHash;
        item->ProcessFileCreationTime = image.created;
        item->ProcessFileChangeTime = image.changed;
      }
      if (!engine->Insert(item)) engine->ReleaseItem(item);
      parent = pid;
    }
  }
  const size_t after = CommittedPrivateBytes();
  if (engine->GetNodeCount() != static_cast<int32_t>(records)) return -1;
  // The tree is left to the process's end, as the module's own engine is.
  engine.release();
  return static_cast<double>(after - before) / static_cast<double>(records);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? strtoul(argv[1], nullptr, 10) : 20000;
  if (records == 0) return 2;
  const double empty = BytesPerRecord(records, Texts::Empty);
  const double own = BytesPerRecord(records, Texts::OwnImages);
  const double shared = BytesPerRecord(records, Texts::SharedImages);
  printf("-- committed bytes per record, %zu records in 8-deep chains (260-char paths, 500-char command lines)\n",
         records);
  printf("   records of %zu images %.0f, every record its own image %.0f, empty texts %.0f, record %zu bytes\n",
         kImages, shared, own, empty, sizeof(ProcessItem));
  printf("goal | committed bytes per record, 260-character paths and 500-character command lines | now %.0f | "
         "reference empty texts %.0f, each record its own image %.0f (same run) | goal <= 2,000 | met %s\n",
         shared, empty, own, shared > 0 && shared <= 2000 ? "yes" : "no");
  fflush(stdout);
  ExitProcess(0);
}
