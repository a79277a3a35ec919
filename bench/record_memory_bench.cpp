// Memory a record costs the host, in-process under Wine: the committed private pages of the
// whole process before and after 20,000 records go into the tree, per record. Every C++
// allocation comes from the module's own heap (its allocator is linked in, as in the DLL) and
// the records from the engine's record heap, so the pages are the ones the module would commit.
//   record_memory_bench [RECORDS]
// Records sit in 8-deep chains (every child linked to its parent) and are assembled as the
// start events leave them: a 500-character command line of its own, and a 260-character image
// path with the image's signer, digests and file times as the kept digests hand them out, for
// records of 20 images. Beside it, from the same run: records whose path is their own too
// (each a distinct 260-character path and 500-character command line), the same records with
// empty texts (what the record and its index entries cost alone), and records whose every
// image is their own (nothing to share but the parent's texts). Last, where the bytes of a
// record with texts of its own go, from the heap's sizes and the empty-text figure.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_seam.h"
#include "bench/goal_line.h"
#include "engine/process_env_library.h"
#include "support/size_class_heap.h"
#include "support/system_seam.h"

namespace {

constexpr uint64_t kSecond = 10000000ull;
constexpr uint64_t kNow = kBenchNow;
constexpr uint32_t kFirstPid = 1000;
constexpr int kDepth = 8;
constexpr size_t kImages = 20;
constexpr size_t kPathChars = 260, kCommandLineChars = 500;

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
  image.path = Text(L"C:\\Program Files\\Vendor\\", n, kPathChars);
  image.signer = L"Example Software Corporation";
  image.md5 = Text(L"", n, 32);
  image.impHash = Text(L"", n + 1, 32);
  image.created = L"2024-01-02 03:04:05";
  image.changed = L"2024-02-03 04:05:06";
  return image;
}

// Of the last set's records, the share whose work directory is their parent's text.
double g_sharedWorkDirectories = 0;

enum class Texts { Empty, SharedImages, OwnPaths, OwnImages };

constexpr const wchar_t* kWorkDirectory = L"C:\\Users\\service\\AppData\\Local\\Temp";
constexpr const wchar_t* kCreationTime = L"2024-10-11 12:13:14";

std::wstring CommandLine(uint32_t pid) {
  return Text(L"\"C:\\Program Files\\Vendor\\app.exe\" --job ", pid, kCommandLineChars);
}

// Committed bytes per record for `records` records in 8-deep chains.
double BytesPerRecord(size_t records, Texts texts) {
  BenchSeam seam(kFirstPid + 4 * records + 8);
  std::vector<Image> images;
  if (texts == Texts::SharedImages || texts == Texts::OwnPaths)
    for (uint32_t i = 0; i < kImages; ++i) images.push_back(MakeImage(i));
  // The engine and the bench's own bookkeeping exist before the first count.
  auto engine = std::make_unique<CZuProcessEnvLibrary>();
  const size_t before = CommittedPrivateBytes();
  uint32_t pid = kFirstPid;
  uint64_t creation = kNow - 100000 * kSecond;
  size_t sharedWork = 0;
  for (size_t done = 0; done < records;) {
    uint32_t parent = 4;
    const ProcessItem* parentItem = nullptr;
    for (int d = 0; d < kDepth && done < records; ++d, ++done, pid += 4, creation += kSecond) {
      seam.Set(pid, parent, creation);
      ProcessItem* item = engine->AllocateItem();
      if (!item) return -1;
      item->ProcessId = pid;
      item->ParentProcessId = parent;
      item->ProcessUid = pid ^ creation;
      item->ParentProcessUid = parent ^ (creation - kSecond);
      if (texts != Texts::Empty) {
        item->ProcessCommandLine = CommandLine(pid);
        item->ProcessWorkDirectory = kWorkDirectory;
        item->ProcessCreationTime = kCreationTime;
        item->ProcessFileSize = 123456;
      }
      if (texts == Texts::SharedImages || texts == Texts::OwnPaths) {
        const Image& image = images[done % kImages];
        item->ProcessPath = image.path;
        if (texts == Texts::OwnPaths) item->ProcessPath = Text(L"C:\\Program Files\\Vendor\\", pid, kPathChars);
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
      if (!engine->Insert(item)) {
        engine->ReleaseItem(item);
        return -1;
      }
      if (parentItem && !item->ProcessWorkDirectory.empty() &&
          item->ProcessWorkDirectory.SharesBodyWith(parentItem->ProcessWorkDirectory))
        ++sharedWork;
      parent = pid;
      parentItem = item;
    }
  }
  const size_t after = CommittedPrivateBytes();
  g_sharedWorkDirectories = static_cast<double>(sharedWork) / static_cast<double>(records);
  if (engine->GetNodeCount() != static_cast<int32_t>(records)) return -1;
  // The tree is left to the process's end, as the module's own engine is.
  engine.release();
  return static_cast<double>(after - before) / static_cast<double>(records);
}

// What a text of `chars` characters takes on the module's heap: its header and terminator,
// the rounding to the heap's size, and its share of the chunk's tail (what is left of a chunk
// after its header and its last whole block).
struct TextCost {
  size_t asked, served;
  double committed;
};
TextCost CostOfText(size_t chars) {
  TextCost c;
  c.asked = 8 + 2 * chars + 2;
  c.served = vex::SizeClassHeap::Footprint(c.asked);
  c.committed = static_cast<double>(vex::SizeClassHeap::kChunkBytes) /
                vex::SizeClassHeap::BlocksPerChunk(vex::SizeClassHeap::SizeIndex(c.asked));
  return c;
}

size_t Length(const wchar_t* text) { return wcslen(text); }

// Where the bytes of a record with a path and a command line of its own go, beside the
// measured figure; the index entries are the empty-text figure less the record's block.
void PrintProfile(double ownPaths, double empty) {
  const TextCost path = CostOfText(kPathChars), command = CostOfText(kCommandLineChars);
  const TextCost work = CostOfText(Length(kWorkDirectory)), created = CostOfText(Length(kCreationTime));
  const size_t recordServed = vex::SizeClassHeap::Footprint(sizeof(ProcessItem));
  const double recordCommitted = static_cast<double>(vex::SizeClassHeap::kChunkBytes) /
                                 vex::SizeClassHeap::BlocksPerChunk(vex::SizeClassHeap::SizeIndex(sizeof(ProcessItem)));
  const double own = 2.0 * (kPathChars + kCommandLineChars);
  const double headers = 2 * 10.0;
  const double rounding = static_cast<double>(path.served - path.asked + command.served - command.asked);
  const double tails = path.committed - path.served + command.committed - command.served;
  // A work directory shared with the parent's record costs the child nothing.
  const double others = work.committed * (1.0 - g_sharedWorkDirectories) + created.committed;
  const double indexes = empty - recordCommitted;
  const double accounted = own + sizeof(ProcessItem) + (recordCommitted - sizeof(ProcessItem)) + indexes + headers +
                           rounding + tails + others;
  printf("   where a record with its own path and command line goes: texts' own %.0f; record %zu (%zu-byte block, "
         "%.0f with its chunk's tail); index entries %.0f; text headers and terminators %.0f; size rounding %.0f "
         "(path %zu in %zu, command line %zu in %zu); chunk tails %.0f; work directory %zu in %zu (%.0f%% of records "
         "share their parent's), creation time %zu in %zu: %.0f; not accounted %.0f\n",
         own, sizeof(ProcessItem), recordServed, recordCommitted, indexes, headers, rounding, path.asked, path.served,
         command.asked, command.served, tails, work.asked, work.served, 100 * g_sharedWorkDirectories, created.asked, created.served, others,
         ownPaths - accounted);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t records = argc > 1 ? strtoul(argv[1], nullptr, 10) : 20000;
  if (records == 0) return 2;
  const double empty = BytesPerRecord(records, Texts::Empty);
  const double own = BytesPerRecord(records, Texts::OwnImages);
  const double shared = BytesPerRecord(records, Texts::SharedImages);
  const double ownPaths = BytesPerRecord(records, Texts::OwnPaths);
  printf("-- committed bytes per record, %zu records in 8-deep chains (260-char paths, 500-char command lines)\n",
         records);
  printf("   records of %zu images %.0f, each its own path and command line %.0f, every record its own image %.0f, "
         "empty texts %.0f, record %zu bytes\n",
         kImages, shared, ownPaths, own, empty, sizeof(ProcessItem));
  PrintProfile(ownPaths, empty);
  char now[32], reference[160];
  snprintf(now, sizeof now, "%.0f", shared);
  snprintf(reference, sizeof reference, "empty texts %.0f, each record its own image %.0f (same run)", empty, own);
  bench::GoalLine("committed bytes per record, 260-character paths and 500-character command lines", now, reference,
                  "<= 2,000", shared > 0 && shared <= 2000);
  snprintf(now, sizeof now, "%.0f", ownPaths);
  snprintf(reference, sizeof reference, "empty texts %.0f, records of %zu images %.0f (same run)", empty, kImages,
           shared);
  bench::GoalLine("committed bytes per record, each its own 260-character path and 500-character command line", now,
                  reference, "<= 2,000", ownPaths > 0 && ownPaths <= 2000);
  ExitProcess(0);
}
