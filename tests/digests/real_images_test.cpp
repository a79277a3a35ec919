#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "digests/file_digests.h"
#include "digests/import_hash.h"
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

TEST(RealImages, SystemDllOfBothKinds) {
  const std::wstring path = L"C:\\windows\\system32\\kernel32.dll";
  const ReadImage wow = Read(path);
  EXPECT_FALSE(wow.pe32plus);
  EXPECT_TRUE(Imports(wow, "ntdll.dll"));

  RedirectionOff off;
  ASSERT_TRUE(off.active());
  const ReadImage native = Read(path);
  EXPECT_TRUE(native.pe32plus);
  EXPECT_TRUE(Imports(native, "ntdll.dll"));
  std::string text32, text64;
  ASSERT_TRUE(ComputeImportHash("C:\\windows\\syswow64\\kernel32.dll", text32));
  ASSERT_TRUE(ComputeImportHash("C:\\windows\\system32\\kernel32.dll", text64));
  EXPECT_NE(text32, text64);
  EXPECT_NE(ComputeFileMd5(path), ComputeFileMd5(L"C:\\windows\\syswow64\\kernel32.dll"));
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
