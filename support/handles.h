// One owning wrapper for every kind of system handle, picked by its invalid value and its
// close function, and one for COM interface references. Logic never closes a handle by hand.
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
// flag). Giving it back keeps the last error: a load that failed halfway is traced by why it
// failed, not by what the unload said.
struct ModuleHandleTraits {
  using value_type = HMODULE;
  static HMODULE invalid() noexcept { return nullptr; }
  static void close(HMODULE m) noexcept {
    const DWORD error = ::GetLastError();
    ::FreeLibrary(m);
    ::SetLastError(error);
  }
};

// A block the system allocated for the caller (FormatMessageW's FORMAT_MESSAGE_ALLOCATE_BUFFER).
struct LocalMemoryTraits {
  using value_type = HLOCAL;
  static HLOCAL invalid() noexcept { return nullptr; }
  static void close(HLOCAL m) noexcept { ::LocalFree(m); }
};

using ProcessHandle = UniqueHandle<NullHandleTraits>;
using ThreadHandle = UniqueHandle<NullHandleTraits>;
using EventHandle = UniqueHandle<NullHandleTraits>;
using FileHandle = UniqueHandle<FileHandleTraits>;      // CreateFileW
using SnapshotHandle = UniqueHandle<FileHandleTraits>;  // CreateToolhelp32Snapshot
using FindHandle = UniqueHandle<FindHandleTraits>;      // FindFirstFileW
using ModuleReference = UniqueHandle<ModuleHandleTraits>;
using LocalMemory = UniqueHandle<LocalMemoryTraits>;
using MappingHandle = UniqueHandle<NullHandleTraits>;    // CreateFileMappingW, OpenFileMappingW
using SemaphoreHandle = UniqueHandle<NullHandleTraits>;  // CreateSemaphoreW

// The two handles CreateProcessW gives back, owned from here.
struct StartedProcess {
  StartedProcess() = default;
  explicit StartedProcess(const PROCESS_INFORMATION& pi) noexcept
      : process(pi.hProcess), thread(pi.hThread), id(pi.dwProcessId) {}
  ProcessHandle process;
  ThreadHandle thread;
  DWORD id = 0;
};

// One counted reference on a COM interface, given back with Release.
template <typename T>
class ComPtr {
 public:
  ComPtr() noexcept = default;
  explicit ComPtr(T* p) noexcept : p_(p) {}  // takes over a reference the caller holds
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& other) noexcept : p_(other.release()) {}
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  T* release() noexcept { return std::exchange(p_, nullptr); }
  void reset(T* p = nullptr) noexcept {
    T* old = std::exchange(p_, p);
    if (old) old->Release();
  }
  // For factories that hand a reference back through a void** (DllGetInterface, QueryInterface).
  void** put_void() noexcept {
    reset();
    return reinterpret_cast<void**>(&p_);
  }

 private:
  T* p_ = nullptr;
};

// Gives a reference on a module back when the module's DllCanUnloadNow says it may go: true then,
// and for an empty reference. Otherwise the reference stays held, and the module loaded.
inline bool FreeIfUnloadable(ModuleReference& module) noexcept {
  if (!module) return true;
  using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
  const auto canUnload =
      reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(::GetProcAddress(module.get(), "DllCanUnloadNow")));
  if (!canUnload || canUnload() != S_OK) return false;
  module.reset();
  return true;
}

// Ends the calling thread and gives back the module reference it held, so that the code of the
// module it ran in stays loaded until the thread has left it. A null reference just ends it.
[[noreturn]] void ExitThreadReleasing(ModuleReference module) noexcept;

// Opens a process for querying only: full query rights first, the limited right second.
ProcessHandle OpenProcessForQuery(DWORD processId) noexcept;
