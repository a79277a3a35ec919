// The image attributes of a record come from the kept digests only while the file is the
// same version: replaced in place, by rename, or with its last-write time put back, it is
// read again and the record gets the new digests.
#include <windows.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>

#include "common/scripted_seam.h"
#include "digests/file_digests.h"
#include "digests/import_hash.h"
#include "digests/md5.h"
#include "digests/pe_builder.h"
#include "engine/process_item.h"
#include "probes/file_attributes.h"
#include "probes/image_attributes.h"
#include "probes/image_digest_cache.h"
#include "scratch_folder.h"
#include "support/handles.h"

namespace {

// Images of one size that differ in their imports.
std::string Image(const char* function) {
  fixture::PeBuilder b(false);
  b.AddImports({{"KERNEL32.dll", {{function, 1}}}});
  std::string bytes = b.Build();
  // Padding with zeros gives every image 8192 bytes, so a swap cannot be noticed by its size.
  // Collect also relies on this figure.
  bytes.resize(0x2000, '\0');
  return bytes;
}

// Widens byte by byte, which is right for ASCII only; digest texts are that.
std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

struct Expected {
  std::wstring md5, imphash;
};
// Works out the expected digests from the bytes in memory, without the file or the kept digests,
// so a stale answer cannot agree with itself.
Expected DigestsOf(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string imphash;
  EXPECT_TRUE(ImportHashOfStream(in, imphash));
  return {Wide(Md5TextOf(bytes.data(), static_cast<uint32_t>(bytes.size()))), Wide(imphash)};
}

void Write(const std::wstring& path, const std::string& bytes, DWORD disposition) {
  FileHandle f(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, 0, nullptr));
  ASSERT_TRUE(f) << ::GetLastError();
  DWORD written = 0;
  EXPECT_TRUE(::WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  EXPECT_TRUE(::SetEndOfFile(f.get()));
  f.reset();
}

// The hook is a plain function without an argument for state, so the count has to be a global.
volatile LONG g_reads = 0;
void CountRead() { ::InterlockedIncrement(&g_reads); }

class ImageDigests : public ::testing::Test {
 protected:
  void SetUp() override {
    ZuImageDigestCache().Clear();
    ZuSetImportScanReadHook(CountRead);
    // Files written by the test count as settled only by a clock well past their times.
    FILETIME now{};
    ::GetSystemTimeAsFileTime(&now);
    seam.SetNow(((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) + 60 * ScriptedSeam::kSecond);
  }
  void TearDown() override {
    ZuSetImportScanReadHook(nullptr);
    ZuImageDigestCache().Clear();
  }
  // The record's digests, and whether the image had to be read for them.
  Expected Collect(const std::wstring& path, bool& read) {
    ProcessItem item;
    item.ProcessId = 1234;
    item.ProcessPath = path;
    g_reads = 0;
    ZuCollectImageAttributes(item);
    read = g_reads > 0;
    // Size and times are the directory entry's, kept or looked up afresh.
    EXPECT_EQ(item.ProcessFileSize, 0x2000u);
    std::wstring created, changed;
    EXPECT_TRUE(ZuGetFileTimes(path, created, changed));
    EXPECT_EQ(item.ProcessFileCreationTime, created);
    EXPECT_EQ(item.ProcessFileChangeTime, changed);
    return {item.ProcessHash.str(), item.ProcessImpHash.str()};
  }

  ScriptedSeam seam;
};

TEST_F(ImageDigests, ReplacedImageIsReadAgainAndGivesItsNewDigests) {
  const std::string first = Image("FirstFunc"), second = Image("OtherFunc");
  const Expected a = DigestsOf(first), b = DigestsOf(second);
  ASSERT_NE(a.md5, b.md5);
  ASSERT_NE(a.imphash, b.imphash);

  enum class Way { InPlace, ByRename, RestoredLastWrite };
  for (Way way : {Way::InPlace, Way::ByRename, Way::RestoredLastWrite}) {
    SCOPED_TRACE(way == Way::InPlace ? "in place" : way == Way::ByRename ? "by rename" : "last-write time restored");
    ScratchFolder folder(L"digests");
    const std::wstring path = folder.File(L"image.exe");
    folder.Track(L"image.exe");
    folder.Track(L"image.new");
    Write(path, first, CREATE_NEW);

    bool read = false;
    Expected got = Collect(path, read);
    EXPECT_TRUE(read);
    EXPECT_EQ(got.md5, a.md5);
    EXPECT_EQ(got.imphash, a.imphash);
    got = Collect(path, read);
    EXPECT_FALSE(read) << "the same version is not read again";
    EXPECT_EQ(got.md5, a.md5);
    EXPECT_EQ(got.imphash, a.imphash);

    FileIdentity before, after;
    ASSERT_TRUE(ZuReadFileIdentity(path, before));
    FILETIME created{}, accessed{}, written{};
    if (way == Way::RestoredLastWrite) {
      const FileHandle f(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(::GetFileTime(f.get(), &created, &accessed, &written));
    }
    if (way == Way::ByRename) {
      Write(folder.File(L"image.new"), second, CREATE_NEW);
      ASSERT_TRUE(::MoveFileExW(folder.File(L"image.new").c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING));
    } else {
      Write(path, second, OPEN_EXISTING);
    }
    if (way == Way::RestoredLastWrite) {
      const FileHandle f(::CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
      ASSERT_TRUE(::SetFileTime(f.get(), &created, &accessed, &written));
    }
    ASSERT_TRUE(ZuReadFileIdentity(path, after));
    EXPECT_EQ(after.Size, before.Size);
    if (way == Way::ByRename) {
      EXPECT_NE(after.FileId, before.FileId);
    } else {
      EXPECT_EQ(after.FileId, before.FileId);
    }
    if (way == Way::RestoredLastWrite) {
      EXPECT_EQ(after.LastWriteTime, before.LastWriteTime);
    }

    got = Collect(path, read);
    EXPECT_TRUE(read);
    EXPECT_EQ(got.md5, b.md5);
    EXPECT_EQ(got.imphash, b.imphash);
    got = Collect(path, read);
    EXPECT_FALSE(read);
    EXPECT_EQ(got.md5, b.md5);
    EXPECT_EQ(got.imphash, b.imphash);
  }
}

// A population's run: the identity its first record of an image read stands for the run's later
// records on the same thread, while any other thread reads the file's identity itself; once the
// run ends, the change is seen there too. One run at a time.
TEST_F(ImageDigests, ARunsIdentitiesServeOnlyItsOwnThreadAndOnlyWhileItLasts) {
  const std::string first = Image("FirstFunc"), second = Image("OtherFunc");
  const Expected a = DigestsOf(first), b = DigestsOf(second);
  ScratchFolder folder(L"digests");
  const std::wstring path = folder.File(L"image.exe");
  folder.Track(L"image.exe");
  Write(path, first, CREATE_NEW);
  const auto md5Of = [&path] {
    ProcessItem item;
    item.ProcessId = 1234;
    item.ProcessPath = path;
    ZuCollectImageAttributes(item);
    return item.ProcessHash;
  };

  void* run = ZuBeginImageRun();
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(ZuBeginImageRun(), nullptr) << "a second run while one is open";
  EXPECT_EQ(md5Of(), a.md5);
  Write(path, second, OPEN_EXISTING);  // same size, new contents and times
  EXPECT_EQ(md5Of(), a.md5) << "the run's identity of the file stands";
  std::wstring elsewhere;
  std::thread([&] { elsewhere = md5Of(); }).join();
  EXPECT_EQ(elsewhere, b.md5) << "another thread reads the identity itself";
  ZuEndImageRun(run);

  EXPECT_EQ(md5Of(), b.md5);
  run = ZuBeginImageRun();
  ASSERT_NE(run, nullptr) << "a new run once the last has ended";
  EXPECT_EQ(md5Of(), b.md5);
  ZuEndImageRun(run);
  ZuEndImageRun(nullptr);
}

TEST_F(ImageDigests, FileWrittenJustNowIsNotKept) {
  ScratchFolder folder(L"digests");
  const std::wstring path = folder.File(L"fresh.exe");
  folder.Track(L"fresh.exe");
  Write(path, Image("FreshFunc"), CREATE_NEW);
  FileIdentity id;
  ASSERT_TRUE(ZuReadFileIdentity(path, id));
  // Replaces the clock from SetUp, which stands 60 seconds ahead and would let this file count as
  // settled.
  seam.SetNow(id.ChangeTime + ScriptedSeam::kSecond);  // one second after it was written
  bool read = false;
  Collect(path, read);
  EXPECT_TRUE(read);
  Collect(path, read);
  EXPECT_TRUE(read) << "times may not have moved yet for a rewrite within the same tick";
}

// Records of one image hold its path, digests and file times once between them: a record
// made from the kept digests takes the texts the first record read.
TEST_F(ImageDigests, RecordsOfOneImageShareItsTexts) {
  ScratchFolder folder(L"digests");
  const std::wstring path = folder.File(L"shared.exe");
  folder.Track(L"shared.exe");
  Write(path, Image("SharedFunc"), CREATE_NEW);
  ProcessItem records[3];
  for (ProcessItem& r : records) {
    r.ProcessId = 1234;
    r.ProcessPath = path;  // a body of its own, as an event's path is
    ZuCollectImageAttributes(r);
  }
  const Expected expected = DigestsOf(Image("SharedFunc"));
  for (const ProcessItem& r : {records[1], records[2]}) {
    EXPECT_EQ(r.ProcessHash, expected.md5);
    EXPECT_EQ(r.ProcessImpHash, expected.imphash);
    for (vex::SharedText ProcessItem::*text :
         {&ProcessItem::ProcessPath, &ProcessItem::ProcessSignName, &ProcessItem::ProcessHash,
          &ProcessItem::ProcessImpHash, &ProcessItem::ProcessFileCreationTime, &ProcessItem::ProcessFileChangeTime}) {
      EXPECT_EQ(r.*text, records[0].*text);
      EXPECT_TRUE((r.*text).SharesBodyWith(records[0].*text));
    }
    EXPECT_EQ(r.ProcessFileSize, records[0].ProcessFileSize);
  }
  EXPECT_FALSE(records[0].ProcessFileCreationTime.empty());
}

TEST_F(ImageDigests, MissingFileIsNeitherReadNorKept) {
  // Collect is not used here because it expects a file of 0x2000 bytes with readable times.
  ProcessItem item;
  item.ProcessPath = L"C:\\no\\such\\folder\\image.exe";
  g_reads = 0;
  ZuCollectImageAttributes(item);
  EXPECT_EQ(g_reads, 0);
  EXPECT_EQ(item.ProcessHash, L"");
  // A failed lookup leaves no entry behind, so a file that appears at this path later is not
  // answered with empty digests.
  EXPECT_EQ(ZuImageDigestCache().Size(), 0u);
}

}  // namespace
