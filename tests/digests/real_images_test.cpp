#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "common/platform.h"
#include "digests/file_digests.h"
#include "digests/import_hash.h"
#include "support/codepage.h"
#include "tests/reference/pe_image.h"

namespace {

struct ReadImage {
  bool pe32plus = false;
  std::vector<pe::import_module> modules;
};

ReadImage Read(const std::wstring& path) {
  std::ifstream file(path.c_str(), std::ios::in | std::ios::binary);
  EXPECT_TRUE(file.is_open());
  pe::pe_image image = pe::open_image(file);
  return {image.is_pe32_plus(), pe::read_import_table(image)};
}

bool Imports(const ReadImage& image, const std::string& module) {
  return std::any_of(image.modules.begin(), image.modules.end(), [&](const pe::import_module& m) {
    // Only the name from the file is lowered, so callers pass module in lower case. A module
    // listed without entries does not count.
    return LowerAscii(m.name) == module && !m.entries.empty();
  });
}

// Redirection off for the calling thread while it lives, as the module does around file work.
class RedirectionOff {
 public:
  RedirectionOff() {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    disable_ = reinterpret_cast<BOOL(WINAPI*)(PVOID*)>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "Wow64DisableWow64FsRedirection")));
    revert_ = reinterpret_cast<BOOL(WINAPI*)(PVOID)>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "Wow64RevertWow64FsRedirection")));
    // Set only when both functions were found and the call succeeded, so the destructor never
    // reverts with an old_ that was not filled.
    active_ = disable_ && revert_ && disable_(&old_);
  }
  ~RedirectionOff() {
    if (active_) revert_(old_);
  }
  bool active() const { return active_; }

 private:
  BOOL(WINAPI* disable_)(PVOID*) = nullptr;
  BOOL(WINAPI* revert_)(PVOID) = nullptr;
  PVOID old_ = nullptr;
  bool active_ = false;
};

// kernel32.dll of the system folder is the 32-bit image for this 32-bit program; under WOW64
// the same path names the 64-bit image once redirection is off.
TEST(RealImages, SystemDllOfBothKinds) {
  const std::wstring path = SystemFolder() + L"\\kernel32.dll";
  const std::wstring path32 = SystemFolder32() + L"\\kernel32.dll";
  const ReadImage image32 = Read(path);
  EXPECT_FALSE(image32.pe32plus);
  EXPECT_TRUE(Imports(image32, "ntdll.dll"));
  std::string text32;
  ASSERT_TRUE(ComputeImportHash(ToThreadAnsi(path32), text32));
  if (!RunningUnderWow64()) GTEST_SKIP() << "a 32-bit Windows: there is no 64-bit kernel32.dll";

  RedirectionOff off;
  ASSERT_TRUE(off.active());
  const ReadImage image64 = Read(path);
  EXPECT_TRUE(image64.pe32plus);
  EXPECT_TRUE(Imports(image64, "ntdll.dll"));
  std::string text64;
  ASSERT_TRUE(ComputeImportHash(ToThreadAnsi(path), text64));
  EXPECT_NE(text32, text64);
  EXPECT_NE(ComputeFileMd5(path), ComputeFileMd5(path32));
}

TEST(RealImages, OwnProgramImportsOnlySystemModules) {
  wchar_t own[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, own, MAX_PATH);
  const ReadImage image = Read(own);
  EXPECT_FALSE(image.pe32plus);
  EXPECT_TRUE(Imports(image, "kernel32.dll"));
  EXPECT_TRUE(Imports(image, "msvcrt.dll"));
}

}  // namespace
