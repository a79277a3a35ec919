#include "probes/file_attributes.h"

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/slot_override.h"
#include "common/stage_paths.h"
#include "probes/common_startup.h"
#include "scratch_folder.h"
#include "support/filetime.h"
#include "support/time_text.h"
#include "support/handles.h"

namespace {

using vex::ToU64;
// The first cast keeps the low 32 bits and the shift brings down the high 32, in the order of
// FILETIME's members.
FILETIME ToFt(uint64_t v) { return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)}; }

TEST(FileAttributes, MissingFileLeavesEverythingAsTheCallerSetIt) {
  SlotOverride noService(g_spCertProbe);
  const std::wstring path = L"Z:\\no\\such\\folder\\image.exe";
  uint64_t size = 0;
  std::wstring created, changed;
  EXPECT_FALSE(ZuGetFileSize(path, size));
  EXPECT_FALSE(ZuGetFileTimes(path, created, changed));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(created, L"");
  EXPECT_EQ(changed, L"");
  EXPECT_EQ(ZuGetFileSignName(path), L"");
}

TEST(FileAttributes, FiveGibibyteSparseFileKeepsItsHighHalf) {
  ScratchFolder folder(L"sparse");
  const std::wstring path = folder.File(L"big.bin");
  folder.Track(L"big.bin");
  FileHandle f(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(f);
  DWORD ignored = 0;
  ::DeviceIoControl(f.get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);  // best effort
  LARGE_INTEGER end;
  end.QuadPart = 5ll << 30;
  ASSERT_TRUE(::SetFilePointerEx(f.get(), end, nullptr, FILE_BEGIN));
  ASSERT_TRUE(::SetEndOfFile(f.get()));
  f.reset();

  uint64_t size = 0;
  ASSERT_TRUE(ZuGetFileSize(path, size));
  EXPECT_EQ(size, 5ull << 30);
}

TEST(FileAttributes, TimesAreTheEntrysCreationAndWriteTimes) {
  ScratchFolder folder(L"times");
  const std::wstring path = folder.File(L"timed.exe");
  folder.Track(L"timed.exe");
  FileHandle f(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(f);
  // 2020-01-15 10:00:00 and 2021-07-15 12:34:56 UTC.
  const FILETIME creation = ToFt(132235992000000000ull);
  const FILETIME written = ToFt(132707756960000000ull);
  ASSERT_TRUE(::SetFileTime(f.get(), &creation, nullptr, &written));
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(::GetFileInformationByHandle(f.get(), &info));
  f.reset();

  std::wstring created = L"before", changed = L"before";
  ASSERT_TRUE(ZuGetFileTimes(path, created, changed));
  EXPECT_EQ(changed, ZuFileTimeToText(ToU64(written)));
  // The file system here may not keep a creation time of its own; take what it reports.
  EXPECT_EQ(created, ZuFileTimeToText(ToU64(info.ftCreationTime)));
  if (ToU64(info.ftCreationTime) != ToU64(creation)) GTEST_LOG_(INFO) << "creation time not kept by this file system";
}

TEST(FileSignName, SignerOfASignedFileAndNoneForAnUnsignedOne) {
  const std::wstring signedFile = StagePath(L"fixtures\\signed\\Signed.dll");
  if (::GetFileAttributesW(signedFile.c_str()) == INVALID_FILE_ATTRIBUTES) GTEST_SKIP() << "no signing tools at build time";
  SlotOverride service(g_spCertProbe, StagePath(L"CertProbe.dll"));
  ASSERT_TRUE(service.Loaded());
  EXPECT_EQ(ZuGetFileSignName(signedFile), L"Vex Test Signer");
  EXPECT_EQ(ZuGetFileSignName(StagePath(L"Taskrun.dll")), L"");  // the same image, unsigned
  EXPECT_EQ(ZuGetFileSignName(L"Z:\\no\\such\\file.exe"), L"");
}

TEST(FileSignName, WithoutTheServiceEveryNameIsEmpty) {
  SlotOverride noService(g_spCertProbe);
  EXPECT_EQ(ZuGetFileSignName(StagePath(L"fixtures\\signed\\Signed.dll")), L"");
}

TEST(FileSignName, AnAreaWithoutTerminatorIsReadToItsEndOnly) {
  SlotOverride service(g_spCertProbe, StagePath(L"variants\\certprobe-fill-area\\CertProbe.dll"));
  ASSERT_TRUE(service.Loaded());
  // The expected length is exact: stopping early gives fewer than 2312 characters, and running
  // past the area would add others or fault.
  EXPECT_EQ(ZuGetFileSignName(L"C:\\windows\\system32\\cmd.exe"), std::wstring(2312, L'A'));
}

TEST(FileSignName, FaultsInsideTheServiceStayThereOnSeveralThreads) {
  struct Case {
    const wchar_t* variant;
    const wchar_t* expected;  // what the service left in the area before it failed
  };
  const Case cases[] = {
      {L"variants\\certprobe-sign-fault\\CertProbe.dll", L"Par"},
      {L"variants\\certprobe-sign-throw\\CertProbe.dll", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    SlotOverride service(g_spCertProbe, StagePath(c.variant));
    ASSERT_TRUE(service.Loaded());
    constexpr int kThreads = 3, kRounds = 100;
    // The workers only count mismatches, because the trace set above belongs to the main thread
    // and would not label a failure raised in them. Each variant gets 3 x 100 = 300 calls.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i)
          if (ZuGetFileSignName(L"C:\\windows\\system32\\cmd.exe") != c.expected) ++wrong;
      });
    }
    // The threads use c and wrong by reference and call into the loaded service, so they must end
    // before this round's locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
