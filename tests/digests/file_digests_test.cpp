// This file also replaces the program's operator new, so that a test can count what a call
// leaves allocated.
#define VEX_REPLACE_OPERATOR_NEW
#include "common/failing_allocations.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/process_figures.h"
#include "common/scripted_seam.h"
#include "common/slot_override.h"
#include "common/stage_paths.h"
#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "digests/import_hash.h"
#include "digests/md5.h"
#include "digests/pe_builder.h"
#include "digests/win_fixtures.h"
#include "support/codepage.h"

namespace {

using digest_test::StandinPath;
using digest_test::TempFile;

const wchar_t kAbcMd5[] = L"900150983cd24fb0d6963f7d28e17f72";

std::string SmallImage() {
  fixture::PeBuilder b(false);
  b.AddImports({{"KERNEL32.dll", {{"ExitProcess", 0}}}, {"OLEAUT32.dll", {{"", 2}}}});
  return b.Build();
}
const std::string kSmallImageText = "kernel32.exitprocess,oleaut32.sysallocstring";

std::wstring Wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

TEST(ComputeFileMd5, DigestsOfSmallFiles) {
  const struct {
    const wchar_t* name;
    std::string bytes;
    const wchar_t* digest;
  } cases[] = {
      {L"empty", "", L"d41d8cd98f00b204e9800998ecf8427e"},
      {L"abc", "abc", kAbcMd5},
      {L"block", std::string(64, 'a'), L"014842d480b571495a4a0363793f7367"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.name, c.bytes);
    EXPECT_EQ(ComputeFileMd5(file.path()), c.digest);
  }
}

TEST(ComputeFileMd5, UnreachableFilesGiveTheEmptyText) {
  EXPECT_EQ(ComputeFileMd5(digest_test::TempFolder() + L"vexdig-missing"), L"");

  TempFile locked(L"locked", "abc");
  HANDLE h = ::CreateFileW(locked.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(ComputeFileMd5(locked.path()), L"");
  ::CloseHandle(h);
  EXPECT_EQ(ComputeFileMd5(locked.path()), kAbcMd5);
}

TEST(ComputeFileMd5, FileOf4GiBGivesTheEmptyText) {
  TempFile big(L"4gib", "");
  HANDLE h = ::CreateFileW(big.path().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size;
  size.QuadPart = 0x100000000LL;
  ASSERT_TRUE(::SetFilePointerEx(h, size, nullptr, FILE_BEGIN));
  ASSERT_TRUE(::SetEndOfFile(h));  // sparse on the host file system: nothing is written
  ::CloseHandle(h);
  EXPECT_EQ(ComputeFileMd5(big.path()), L"");
}

TEST(ComputeImportHash, NarrowPathsInTheThreadCodePage) {
  const wchar_t held = digest_test::LetterTheCodePage(true);
  if (held == 0) GTEST_SKIP() << "the thread's code page " << ::GetACP() << " holds none of the letters tried";
  // On code page 932 the letter tried is two bytes whose second is 0x5C, the byte of "\\".
  TempFile image(std::wstring(L"n") + held + L".dll", SmallImage());
  std::string text = "untouched";
  EXPECT_TRUE(ComputeImportHash(ToThreadAnsi(image.path()), text)) << "code page " << ::GetACP();
  EXPECT_EQ(text, Md5TextOf(kSmallImageText.data(), static_cast<uint32_t>(kSmallImageText.size())));

  // A letter the code page lacks becomes its default character ("?"), which no file name holds.
  const wchar_t lacked = digest_test::LetterTheCodePage(false);
  if (lacked == 0) GTEST_SKIP() << "the thread's code page " << ::GetACP() << " holds every letter tried";
  TempFile named(std::wstring(L"n") + lacked + L".dll", SmallImage());
  text = "untouched";
  EXPECT_FALSE(ComputeImportHash(ToThreadAnsi(named.path()), text));
  EXPECT_EQ(text, "untouched");
}

volatile LONG g_readsBeforeFault = 0;
void FaultOnALaterRead() {
  if (::InterlockedDecrement(&g_readsBeforeFault) < 0) *static_cast<volatile int*>(nullptr) = 1;
}

// A fault while the in-process hash reads its image ends that hash only: no hash, and neither
// the file nor any of the call's memory stays behind, however often it happens.
TEST(ComputeImportHash, FaultInsideTheHashIsContainedAndLeavesNothingBehind) {
  fixture::PeBuilder b(false);
  b.AddSection(std::string(1 << 20, '\xCC'));
  b.AddImports({{"KERNEL32.dll", {{"ExitProcess", 0}}}});
  TempFile image(L"faulting.dll", b.Build());
  const std::string narrow = ToThreadAnsi(image.path());
  std::string text;
  ASSERT_TRUE(ComputeImportHash(narrow, text));
  const std::string expected = text;

  struct ClearHook {
    ~ClearHook() { ZuSetImportScanReadHook(nullptr); }
  } clear;
  ZuSetImportScanReadHook(FaultOnALaterRead);
  const unsigned long handlesBefore = OwnHandleCount();  // first: its buffer is taken once
  const size_t before = CommittedPrivateBytes();
  for (int i = 0; i < 100; ++i) {
    g_readsBeforeFault = i % 6;  // from the headers to the import walk
    text = "untouched";
    const long held = HeldAllocations();
    ASSERT_FALSE(ComputeImportHash(narrow, text)) << i;
    EXPECT_EQ(HeldAllocations(), held) << "what the faulted call allocated is given back, read " << i % 6;
    EXPECT_EQ(text, "untouched");
  }
  const size_t grown = CommittedPrivateBytes() - before;
  EXPECT_EQ(OwnHandleCount(), handlesBefore);
  EXPECT_LT(grown, size_t{8} << 20) << "100 faulted hashes of a 1 MiB image";

  ZuSetImportScanReadHook(nullptr);
  EXPECT_TRUE(ComputeImportHash(narrow, text));
  EXPECT_EQ(text, expected);
}

// Each open, size and read of the in-process digests refused in turn: the digest's failure
// answer, and nothing the call allocated stays behind.
TEST(ComputeDigests, EachFileCallRefusedInTurnGivesNoDigestAndGivesBackItsMemory) {
  fixture::PeBuilder b(false);
  b.AddSection(std::string(1 << 16, '\xCC'));
  b.AddImports({{"KERNEL32.dll", {{"ExitProcess", 0}}}});
  TempFile image(L"refused.dll", b.Build());
  const std::string narrow = ToThreadAnsi(image.path());
  const std::wstring md5 = ComputeFileMd5(image.path());
  std::string imphash;
  ASSERT_TRUE(ComputeImportHash(narrow, imphash));

  using vex::ImageCall;
  const struct {
    ImageCall kind;
    const char* name;
  } kinds[] = {{ImageCall::OpenFile, "open"}, {ImageCall::FileSize, "size"}, {ImageCall::ReadFile, "read"}};
  for (const auto& kind : kinds) {
    for (bool importHash : {false, true}) {
      int refused = 0;
      for (int n = 0;; ++n) {
        SCOPED_TRACE(testing::Message() << (importHash ? "import hash, " : "md5, ") << kind.name << " call " << n);
        const long held = HeldAllocations();
        bool answered = false, undisturbed = false, untouched = false, refusedOne = false;
        {
          RefusedImageCall refusal(kind.kind, n);
          std::string text = "untouched";
          answered = importHash ? ComputeImportHash(narrow, text) : !ComputeFileMd5(image.path()).empty();
          undisturbed = !importHash || text == imphash;
          untouched = text == "untouched";
          refusedOne = refusal.Refused();
        }
        EXPECT_EQ(HeldAllocations(), held);
        if (!refusedOne) {
          EXPECT_TRUE(answered);
          EXPECT_TRUE(undisturbed);
          break;
        }
        ++refused;
        EXPECT_FALSE(answered);
        EXPECT_TRUE(untouched);
        if (testing::Test::HasFailure()) return;
      }
      EXPECT_GT(refused, 0);
    }
  }
  EXPECT_EQ(ComputeFileMd5(image.path()), md5);
}

// With no Digestor.dll beside the module, both digests are computed here and a failure stores
// the empty text.
TEST(DigestService, AbsentServiceComputesInProcess) {
  SlotOverride noService(DigestServiceSlot);
  ASSERT_EQ(::GetFileAttributesW((digest_test::ExeFolder() + L"\\Digestor.dll").c_str()), INVALID_FILE_ATTRIBUTES);
  TempFile abc(L"abc", "abc");
  TempFile image(L"image.exe", SmallImage());
  fixture::PeBuilder no_imports(false);
  no_imports.AddSection("code");
  TempFile plain(L"plain.exe", no_imports.Build());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::wstring md5 = L"previous", imphash = L"previous";
    EXPECT_TRUE(GetFileMd5(abc.path(), md5));
    EXPECT_EQ(md5, kAbcMd5);
    EXPECT_TRUE(GetImportHash(image.path(), imphash));
    EXPECT_EQ(imphash, Wide(Md5TextOf(kSmallImageText.data(), static_cast<uint32_t>(kSmallImageText.size()))));
    EXPECT_FALSE(DigestServiceSlot.IsLoaded());
  }
  const struct {
    const char* name;
    std::wstring path;
  } failures[] = {{"missing file", digest_test::TempFolder() + L"vexdig-none"},
                  {"no import directory", plain.path()},
                  {"not an image", abc.path()}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    std::wstring imphash = L"previous";
    EXPECT_FALSE(GetImportHash(f.path, imphash));
    EXPECT_EQ(imphash, L"");
  }
  std::wstring md5 = L"previous";
  EXPECT_FALSE(GetFileMd5(failures[0].path, md5));
  EXPECT_EQ(md5, L"");
}

// A name with a letter outside the thread's code page: the file is hashed by its wide name, as
// its MD5 is, and the code page's look-alike of that letter never leads to the file next door.
TEST(DigestService, ImagesNamedOutsideTheCodePageAreHashedByTheirWideName) {
  SlotOverride noService(DigestServiceSlot);
  const wchar_t lacked = digest_test::LetterTheCodePage(false);
  if (lacked == 0) GTEST_SKIP() << "the thread's code page " << ::GetACP() << " holds every letter tried";
  fixture::PeBuilder other(false);
  other.AddImports({{"USER32.dll", {{"MessageBoxW", 0}}}});
  TempFile lookalike(L"A.exe", other.Build());
  TempFile image(std::wstring(L"w") + lacked + L".exe", SmallImage());
  const std::wstring expected = Wide(Md5TextOf(kSmallImageText.data(), static_cast<uint32_t>(kSmallImageText.size())));
  std::wstring imphash = L"previous";
  EXPECT_TRUE(GetImportHash(image.path(), imphash));
  EXPECT_EQ(imphash, expected);
  std::wstring md5;
  EXPECT_TRUE(GetFileMd5(image.path(), md5));

  imphash = L"previous";
  EXPECT_FALSE(GetImportHash(digest_test::TempFolder() + L"vexdig-" + lacked + L".exe", imphash));
  EXPECT_EQ(imphash, L"");
  imphash = L"previous";
  EXPECT_FALSE(GetImportHash(digest_test::TempFolder() + L"vexdig-\u0100.exe", imphash));
  EXPECT_EQ(imphash, L"");
}

TEST(DigestService, AnswersOfEachStandin) {
  TempFile abc(L"abc", "abc");
  TempFile image(L"image.exe", SmallImage());
  const std::wstring in_process_md5 = kAbcMd5;
  const std::wstring in_process_imphash =
      Wide(Md5TextOf(kSmallImageText.data(), static_cast<uint32_t>(kSmallImageText.size())));
  const struct {
    const wchar_t* variant;
    std::wstring md5;      // what GetFileMd5 stores
    bool imphash_ok;       // what GetImportHash answers
    std::wstring imphash;  // and stores
  } cases[] = {
      {L"", in_process_md5, true, in_process_imphash},
      // Answering 0: MD5 falls back to the computation here, the import hash stays unset.
      {L"digest-zero", in_process_md5, false, L"previous"},
      {L"digest-fault", in_process_md5, false, L"previous"},
      // Non-zero answers are taken as written.
      {L"digest-nonhex", L"Service MD5 of " + abc.path().substr(0, 10), true, L"Service IMPHASH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    SlotOverride service(DigestServiceSlot, StandinPath(c.variant));
    ASSERT_TRUE(service.Loaded());
    std::wstring md5 = L"previous", imphash = L"previous";
    EXPECT_TRUE(GetFileMd5(abc.path(), md5));
    EXPECT_EQ(md5, c.md5);
    EXPECT_EQ(GetImportHash(image.path(), imphash), c.imphash_ok);
    EXPECT_EQ(imphash, c.imphash);
  }
}

// The platform's MD5 (the ordinary stand-in) and this module's agree on a real image.
TEST(DigestService, PlatformMd5AgreesOnARealImage) {
  const std::wstring dll = StagePath(L"VexProcessEnv.dll");
  const std::wstring own = ComputeFileMd5(dll);
  ASSERT_EQ(own.size(), 32u);
  SlotOverride service(DigestServiceSlot, StandinPath(L""));
  ASSERT_TRUE(service.Loaded());
  std::wstring md5;
  EXPECT_TRUE(GetFileMd5(dll, md5));
  EXPECT_EQ(md5, own);
}

// A Digestor.dll put beside the module once the first calls found none: calls within the
// retry interval of the failed load still compute here and give the same answers, the first
// call after it loads the service, and threads asking at once load it only once.
TEST(DigestService, LoadIsRetriedAfterTheIntervalAndHappensOnce) {
  const std::wstring beside = digest_test::ExeFolder() + L"\\Digestor.dll";
  const std::wstring aside = beside + L".used";
  ::DeleteFileW(aside.c_str());
  ScriptedSeam seam;
  SlotOverride noService(DigestServiceSlot);
  TempFile abc(L"abc", "abc");
  TempFile image(L"image.exe", SmallImage());
  const std::wstring imphashHere =
      Wide(Md5TextOf(kSmallImageText.data(), static_cast<uint32_t>(kSmallImageText.size())));
  std::wstring md5;
  ASSERT_TRUE(GetFileMd5(abc.path(), md5));
  EXPECT_FALSE(DigestServiceSlot.IsLoaded());

  ASSERT_TRUE(::CopyFileW(StandinPath(L"digest-nonhex").c_str(), beside.c_str(), FALSE));
  constexpr uint64_t kRetrySeconds = kDigestServiceRetryAfter / ScriptedSeam::kSecond;
  for (uint64_t later : {uint64_t{0}, uint64_t{1}, kRetrySeconds - 1}) {
    SCOPED_TRACE(later);
    seam.SetNow(ScriptedSeam::kDefaultNow + later * ScriptedSeam::kSecond);
    std::wstring here = L"previous", imphash = L"previous";
    EXPECT_TRUE(GetFileMd5(abc.path(), here));
    EXPECT_EQ(here, kAbcMd5);
    EXPECT_TRUE(GetImportHash(image.path(), imphash));
    EXPECT_EQ(imphash, imphashHere);
    EXPECT_FALSE(DigestServiceSlot.IsLoaded());
  }

  seam.SetNow(ScriptedSeam::kDefaultNow + kRetrySeconds * ScriptedSeam::kSecond);
  std::vector<std::wstring> answers(8);
  std::vector<std::thread> threads;
  HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  for (auto& answer : answers)
    threads.emplace_back([&, go] {
      ::WaitForSingleObject(go, INFINITE);
      GetFileMd5(abc.path(), answer);
    });
  ::SetEvent(go);
  for (auto& t : threads) t.join();
  ::CloseHandle(go);
  for (const auto& answer : answers) EXPECT_EQ(answer, L"Service MD5 of " + abc.path().substr(0, 10));

  ASSERT_TRUE(DigestServiceSlot.IsLoaded());
  auto count = reinterpret_cast<LONG(__stdcall*)()>(
      reinterpret_cast<void*>(::GetProcAddress(DigestServiceSlot.Module(), "QueryCount")));
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count(), 1);

  // A loaded module can be renamed, not deleted: move it aside for the tests that follow.
  EXPECT_TRUE(::MoveFileExW(beside.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING));
}

}  // namespace
