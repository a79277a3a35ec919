#include "probes/common_startup.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform.h"
#include "common/stage_paths.h"
#include "probes/file_attributes.h"
#include "scratch_folder.h"

namespace {

// The start-up module laid into a folder, loaded from there.
class StartupHost {
 public:
  // A full path in a new folder makes this a separate module with its own globals, so no test sees
  // what an earlier one loaded. A failed load leaves module_ null, hence the Loaded() assertion
  // before any export is called.
  explicit StartupHost(const ScratchFolder& folder) : module_(::LoadLibraryW(folder.File(L"StartupHost.dll").c_str())) {}
  ~StartupHost() { Unload(); }
  bool Loaded() const { return module_ != nullptr; }
  void Unload() {
    // The handle is cleared as it is passed on, so the destructor after an explicit Unload, or a
    // second Unload, frees nothing twice.
    if (module_) ::FreeLibrary(std::exchange(module_, nullptr));
  }
  std::wstring Startup() {
    // The vector starts zeroed, so a start-up that writes nothing reads back as an empty string.
    // The size handed over counts wide characters, not bytes.
    std::vector<wchar_t> trace(16384);
    Fn<void(__stdcall*)(wchar_t*, int)>("HostStartup")(trace.data(), static_cast<int>(trace.size()));
    return trace.data();
  }
  void Teardown() { Fn<void(__stdcall*)()>("HostTeardown")(); }
  bool CertProbeLoaded() { return Fn<int(__stdcall*)()>("HostCertProbeLoaded")() != 0; }
  int HeldInterfaces() { return Fn<int(__stdcall*)()>("HostHeldInterfaces")(); }
  // The folder as the loader reports it, without the trailing backslash, because LoadLine puts one
  // back. The trace is compared character by character, so the expected text is built from this
  // and not from the scratch folder's own path.
  std::wstring Folder() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(module_, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.rfind(L'\\'));
  }

 private:
  template <typename T>
  T Fn(const char* name) {
    // The result is called unchecked, so the name must be an undecorated export of the host. The
    // step through void* keeps the compiler from warning about a cast between unrelated function
    // types.
    return reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(module_, name)));
  }
  HMODULE module_;
};

// Counters of a stand-in sibling that is loaded from the given path.
LONG SiblingCounter(const std::wstring& path, const char* name) {
  // Looking up the handle adds no reference, so reading a counter never keeps a sibling loaded.
  // The result -1 means no such module or no such export, which a real count of 0 does not.
  HMODULE m = ::GetModuleHandleW(path.c_str());
  if (!m) return -1;
  auto fn = reinterpret_cast<LONG(__stdcall*)()>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  return fn ? fn() : -1;
}

std::wstring HostSource() { return StagePath(L"test-hosts\\StartupHost.dll"); }

// The trace has no separators between its entries, so the expected texts are plain concatenations.
std::wstring LoadLine(const std::wstring& folder, const wchar_t* file) { return L"Begin load [" + folder + L"\\" + file + L"]"; }

TEST(CommonStartup, AllSiblingsMissingWritesThreeLoadAndThreeFailureLines) {
  ScratchFolder folder(L"startup-none");
  folder.Add(HostSource(), L"StartupHost.dll");
  StartupHost host(folder);
  ASSERT_TRUE(host.Loaded());
  const std::wstring dir = host.Folder();
  // 126 is the system's code for a module that was not found. One missing sibling does not stop
  // the next from being tried, and the order is fixed: CertProbe, outbox, Taskrun.
  const std::wstring expected = L"Begin ZuInitilaizeCommon" + LoadLine(dir, L"CertProbe.dll") +
                                L"fail g_spCertProbe LoadInterface Error! Error Code:126" + LoadLine(dir, L"outbox.dll") +
                                L"fail g_spOutbox LoadInterface Error! Error Code:126" + LoadLine(dir, L"Taskrun.dll") +
                                L"fail g_spTaskrun LoadInterface Error! Error Code:126";
  EXPECT_EQ(host.Startup(), expected);
  EXPECT_FALSE(host.CertProbeLoaded());
  EXPECT_EQ(host.HeldInterfaces(), 0);
}

TEST(CommonStartup, SecondStartupReloadsHoldersAndUnloadReleasesEachOnce) {
  ScratchFolder folder(L"startup-all");
  folder.Add(HostSource(), L"StartupHost.dll");
  for (const wchar_t* sibling : {L"CertProbe.dll", L"outbox.dll", L"Taskrun.dll"}) folder.Add(StagePath(sibling), sibling);
  StartupHost host(folder);
  ASSERT_TRUE(host.Loaded());
  const std::wstring dir = host.Folder();
  const std::wstring clean = L"Begin ZuInitilaizeCommon" + LoadLine(dir, L"CertProbe.dll") + LoadLine(dir, L"outbox.dll") +
                             LoadLine(dir, L"Taskrun.dll");

  EXPECT_EQ(host.Startup(), clean);
  EXPECT_TRUE(host.CertProbeLoaded());
  EXPECT_EQ(host.HeldInterfaces(), 3);
  host.Teardown();
  EXPECT_EQ(host.HeldInterfaces(), 3) << "the teardown keeps every interface";

  // The signature service is already there: no load and no failure line this time.
  EXPECT_EQ(host.Startup(), clean);
  // The second trace still announces the load of CertProbe, yet the sibling was queried just once
  // over both start-ups.
  EXPECT_EQ(SiblingCounter(dir + L"\\CertProbe.dll", "StandinQueryCount"), 1);
  host.Teardown();

  const std::wstring outbox = dir + L"\\outbox.dll", taskrun = dir + L"\\Taskrun.dll";
  // Unlike the signature service, these two are asked again on each start-up: two start-ups, two
  // interfaces handed out by each. The release counts of 0 show that neither the reload nor the
  // teardown gave one back.
  EXPECT_EQ(SiblingCounter(outbox, "StandinHandedOutCount"), 2);
  EXPECT_EQ(SiblingCounter(taskrun, "StandinHandedOutCount"), 2);
  EXPECT_EQ(SiblingCounter(outbox, "StandinReleaseCount"), 0);
  EXPECT_EQ(SiblingCounter(taskrun, "StandinReleaseCount"), 0);

  // Only unloading the host releases anything, so the counts above have to be read before this
  // call and those below after it.
  host.Unload();
  // The siblings stay loaded after the module is gone; each holder released once.
  EXPECT_EQ(SiblingCounter(outbox, "StandinReleaseCount"), 1);
  EXPECT_EQ(SiblingCounter(taskrun, "StandinReleaseCount"), 1);
}

TEST(CommonStartup, RefusingReportingServiceIsTracedAndNothingIsReleased) {
  struct Case {
    const wchar_t* variant;
    const wchar_t* failureLine;
  };
  // 127 is the system's code for a missing export. The second entry ends before the number, so the
  // search matches whatever code follows.
  const Case cases[] = {
      {L"variants\\outbox-no-export\\outbox.dll", L"fail g_spOutbox LoadInterface Error! Error Code:127"},
      {L"variants\\outbox-refuses\\outbox.dll", L"fail g_spOutbox LoadInterface Error! Error Code:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    ScratchFolder folder(L"startup-refuse");
    // CertProbe.dll is left out of the folder, so the trace holds its failure line as well. That
    // is why the checks search for single lines and do not compare the whole text.
    folder.Add(HostSource(), L"StartupHost.dll");
    folder.Add(StagePath(c.variant), L"outbox.dll");
    folder.Add(StagePath(L"Taskrun.dll"), L"Taskrun.dll");
    StartupHost host(folder);
    ASSERT_TRUE(host.Loaded());
    const std::wstring dir = host.Folder();
    const std::wstring trace = host.Startup();
    const size_t outboxLine = trace.find(LoadLine(dir, L"outbox.dll"));
    const size_t failure = trace.find(c.failureLine);
    const size_t taskrunLine = trace.find(LoadLine(dir, L"Taskrun.dll"));
    ASSERT_NE(failure, std::wstring::npos) << trace;
    // Positions in the trace prove the order: the load of outbox, its failure, then the load of
    // Taskrun, which goes on in spite of the refusal.
    EXPECT_LT(outboxLine, failure);
    EXPECT_LT(failure, taskrunLine);
    EXPECT_EQ(trace.find(L"fail g_spTaskrun"), std::wstring::npos);
    EXPECT_EQ(host.HeldInterfaces(), 2);
    host.Unload();
    EXPECT_EQ(SiblingCounter(dir + L"\\Taskrun.dll", "StandinReleaseCount"), 1);
    // The refusing variant stays loaded (only a missing export frees it) and was never released.
    const LONG released = SiblingCounter(dir + L"\\outbox.dll", "StandinReleaseCount");
    // -1 fits the variant without the export, which has been freed by now, and 0 the one that
    // refused.
    EXPECT_TRUE(released == 0 || released == -1);
  }
}

// The comparison runs against the version the system shows this program: without a manifest
// naming later systems, Windows 8.1 and later (and Wine set to them) show 6.2, while
// RtlGetVersion gives the version that runs.
TEST(CommonStartup, VersionTestComparesMajorBeforeMinor) {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto getVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  ASSERT_NE(getVersion, nullptr);
  OSVERSIONINFOW running{};
  running.dwOSVersionInfoSize = sizeof(running);
  ASSERT_EQ(getVersion(&running), 0);
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof(v);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  ASSERT_TRUE(::GetVersionExW(&v));
#pragma GCC diagnostic pop
  SCOPED_TRACE(testing::Message() << "running " << running.dwMajorVersion << "." << running.dwMinorVersion << ", shown "
                                  << v.dwMajorVersion << "." << v.dwMinorVersion);
  ASSERT_GE(v.dwMajorVersion, 6u);
  ASSERT_LE(v.dwMajorVersion * 100 + v.dwMinorVersion, running.dwMajorVersion * 100 + running.dwMinorVersion);
  const DWORD major = v.dwMajorVersion, minor = v.dwMinorVersion;
  struct Case {
    DWORD major, minor;
    BYTE comparison;
    bool expected;
  };
  const Case cases[] = {
      {6, 0, VER_GREATER_EQUAL, true},
      {5, 1, VER_GREATER_EQUAL, true},
      {major, minor, VER_EQUAL, true},
      {major, minor + 1, VER_GREATER_EQUAL, false},
      {major - 1, 99, VER_GREATER_EQUAL, true},  // higher major, lower minor
      {major + 1, 0, VER_GREATER_EQUAL, false},
      {major + 1, 0, VER_LESS, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " cmp " << int(c.comparison));
    EXPECT_EQ(ZuVerifyOsVersion(c.major, c.minor, c.comparison), c.expected);
  }
}

// The machine field of a PE file's header.
WORD MachineOf(const std::wstring& path) {
  // Opened by path, so in a 32-bit process the answer depends on whether redirection is on for the
  // calling thread. Returns 0 when the file cannot be opened or its header does not fit the first
  // 4096 bytes.
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 0;
  BYTE header[4096] = {};
  DWORD read = 0;
  ::ReadFile(f, header, sizeof(header), &read, nullptr);
  ::CloseHandle(f);
  LONG peOffset = *reinterpret_cast<LONG*>(header + 0x3C);
  // A negative offset is ruled out before the cast makes it unsigned. The 6 bytes are the 4-byte
  // signature and the 2-byte machine field: an offset of 0xF8 needs 0xFE bytes read.
  if (read < 0x40 || peOffset < 0 || static_cast<DWORD>(peOffset) + 6 > read) return 0;
  return *reinterpret_cast<WORD*>(header + peOffset + 4);
}

TEST(CommonStartup, RedirectionSwitchNamesEitherFileOnTheSamePath) {
  BOOL wow64 = FALSE;
  ::IsWow64Process(::GetCurrentProcess(), &wow64);
  if (!wow64) GTEST_SKIP() << "no WOW64 here";
  ZuInitilaizeCommon();  // finds the switch entries; the siblings are not beside this program
  const std::wstring path = SystemFolder() + L"\\kernel32.dll";

  uint64_t redirectedSize = 0, realSize = 0;
  ASSERT_TRUE(ZuGetFileSize(path, redirectedSize));
  EXPECT_EQ(MachineOf(path), IMAGE_FILE_MACHINE_I386);
  {
    FsRedirectionOff off;
    ASSERT_TRUE(ZuGetFileSize(path, realSize));
    EXPECT_EQ(MachineOf(path), IMAGE_FILE_MACHINE_AMD64);
  }
  EXPECT_NE(realSize, redirectedSize);
  // Back on after the switch: the 32-bit file again.
  EXPECT_EQ(MachineOf(path), IMAGE_FILE_MACHINE_I386);
  PVOID saved = nullptr;
  EXPECT_TRUE(ZuDisableFsRedirection(&saved));
  EXPECT_TRUE(ZuRevertFsRedirection(saved));
}

}  // namespace
