// Files and stand-ins for the Windows-side digest tests.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/stage_paths.h"
#include "digests/file_digests.h"

namespace digest_test {

inline std::wstring TempFolder() {
  wchar_t buffer[MAX_PATH] = {};
  ::GetTempPathW(MAX_PATH, buffer);
  return buffer;
}

// A file with the given bytes, removed at the end of the test.
class TempFile {
 public:
  TempFile(const std::wstring& name, const std::string& bytes) : path_(TempFolder() + L"vexdig-" + name) {
    HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    if (!bytes.empty()) ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(h);
  }
  ~TempFile() { ::DeleteFileW(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
};

// "" for the ordinary stand-in beside the staged module, else a variant's folder.
inline std::wstring StandinPath(const std::wstring& variant) {
  return variant.empty() ? StagePath(L"Digestor.dll") : StageDir() + L"\\variants\\" + variant + L"\\Digestor.dll";
}

// A letter outside ASCII that the thread's code page holds (it converts there and back
// unchanged), or one it lacks, from a few scripts; 0 when there is none.
inline wchar_t LetterTheCodePage(bool holds) {
  for (wchar_t c : {L'\u00e9', L'\u0436', L'\u8868', L'\u03b1', L'\u0100', L'\u4e2d', L'\u0e01'}) {
    char bytes[8] = {};
    const int n = ::WideCharToMultiByte(CP_THREAD_ACP, 0, &c, 1, bytes, sizeof bytes, nullptr, nullptr);
    wchar_t back[4] = {};
    const bool held = n > 0 && ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes, n, back, 4) == 1 && back[0] == c;
    if (held == holds) return c;
  }
  return 0;
}

inline std::wstring ExeFolder() {
  wchar_t buffer[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path(buffer);
  return path.substr(0, path.rfind(L'\\'));
}

}  // namespace digest_test
