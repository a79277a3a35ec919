// A fresh folder under the temporary folder for one test, with files copied into it, removed
// again at the end. Siblings the module loaded from it stay loaded after the module is gone (as
// they do in a host); by the folder's end nothing uses them, so they are let go first: a loaded
// image cannot be deleted, and the folder would stay behind.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

class ScratchFolder {
 public:
  explicit ScratchFolder(const std::wstring& tag) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    static LONG counter = 0;
    path_ = std::wstring(temp) + L"vex-" + tag + L"-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(::InterlockedIncrement(&counter));
    ::CreateDirectoryW(path_.c_str(), nullptr);
  }
  ~ScratchFolder() {
    for (const std::wstring& f : files_) {
      // Each load of the image counts; a module loaded more often than this is a fault of its own.
      for (int n = 0; n < 64; ++n) {
        HMODULE loaded = ::GetModuleHandleW(f.c_str());
        if (!loaded || !::FreeLibrary(loaded)) break;
      }
      ::DeleteFileW(f.c_str());
    }
    ::RemoveDirectoryW(path_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::wstring& Path() const { return path_; }
  std::wstring File(const std::wstring& name) const { return path_ + L"\\" + name; }

  // Copies a file in under the given name.
  void Add(const std::wstring& source, const std::wstring& name) {
    std::wstring target = File(name);
    EXPECT_TRUE(::CopyFileW(source.c_str(), target.c_str(), FALSE)) << "copy failed: " << ::GetLastError();
    files_.push_back(target);
  }
  void Track(const std::wstring& name) { files_.push_back(File(name)); }

 private:
  std::wstring path_;
  std::vector<std::wstring> files_;
};
