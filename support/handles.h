// One owning wrapper for every kind of system handle, picked by its invalid value and its
// close function. Logic never closes a handle by hand.
#pragma once

#include <windows.h>

#include <utility>

template <typename Traits>
class UniqueHandle {
 public:
  using value_type = typename Traits::value_type;

  UniqueHandle() noexcept : value_(Traits::invalid()) {}
  explicit UniqueHandle(value_type v) noexcept : value_(v) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& other) noexcept : value_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueHandle() { reset(); }

  value_type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::invalid(); }
  value_type release() noexcept { return std::exchange(value_, Traits::invalid()); }
  void reset(value_type v = Traits::invalid()) noexcept {
    value_type old = std::exchange(value_, v);
    if (old != Traits::invalid()) Traits::close(old);
  }
  // For APIs that hand a handle back through an out pointer.
  value_type* put() noexcept {
    reset();
    return &value_;
  }

 private:
  value_type value_;
};

struct NullHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return nullptr; }
  static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};

struct FileHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { ::CloseHandle(h); }
};

struct FindHandleTraits {
  using value_type = HANDLE;
  static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
  static void close(HANDLE h) noexcept { ::FindClose(h); }
};

// A counted reference on a module (LoadLibraryW, GetModuleHandleExW without the unchanged-count
// flag).
struct ModuleHandleTraits {
  using value_type = HMODULE;
  static HMODULE invalid() noexcept { return nullptr; }
  static void close(HMODULE m) noexcept { ::FreeLibrary(m); }
};

using ProcessHandle = UniqueHandle<NullHandleTraits>;
using ThreadHandle = UniqueHandle<NullHandleTraits>;
using EventHandle = UniqueHandle<NullHandleTraits>;
using FileHandle = UniqueHandle<FileHandleTraits>;      // CreateFileW
using SnapshotHandle = UniqueHandle<FileHandleTraits>;  // CreateToolhelp32Snapshot
using FindHandle = UniqueHandle<FindHandleTraits>;      // FindFirstFileW
using ModuleReference = UniqueHandle<ModuleHandleTraits>;

// Opens a process for querying only: full query rights first, the limited right second.
ProcessHandle OpenProcessForQuery(DWORD processId) noexcept;
