// The test host: lays out a folder per scenario with the built module and a chosen set of
// stand-in siblings from the staged folder, loads the module by path as the real host does,
// and reaches it only through its exports and the two interfaces. Plus what the scenarios
// need around it: chains of real processes, and answers worked out without the module.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VexProcessEnv.h"
#include "common/stage_paths.h"
#include "support/handles.h"

namespace e2e {

inline std::wstring ExeDir() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.find_last_of(L'\\'));
}

inline std::wstring SelfPath() {
  wchar_t path[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  return path;
}

// An export as the function type it has.
template <typename Fn>
Fn ProcAs(HMODULE module, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Waits for something another process or thread brings about; false after the timeout.
inline bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs = 15000) {
  const ULONGLONG end = GetTickCount64() + timeoutMs;
  const EventHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  bool met = condition();
  while (!met && GetTickCount64() < end) {
    WaitForSingleObject(never.get(), 20);
    met = condition();
  }
  return met;
}

// The module as the host sees it, loaded from a folder of its own.
class Scenario {
 public:
  static constexpr const wchar_t* kAllSiblings[] = {L"CertProbe.dll", L"Digestor.dll", L"outbox.dll", L"Taskrun.dll",
                                                    L"actwatch.dll"};

  Scenario(const std::wstring& name, const std::vector<std::wstring>& siblings) {
    folder_ = ExeDir() + L"\\e2e-scenarios\\" + name;
    CreateDirectoryW((ExeDir() + L"\\e2e-scenarios").c_str(), nullptr);
    CreateDirectoryW(folder_.c_str(), nullptr);
    // Whatever an earlier run left behind goes first: only the chosen files may be there.
    for (const wchar_t* file : kAllSiblings) DeleteFileW((folder_ + L"\\" + file).c_str());
    DeleteFileW((folder_ + L"\\VexProcessEnv.dll").c_str());
    std::vector<std::wstring> files = siblings;
    files.push_back(L"VexProcessEnv.dll");
    for (const std::wstring& file : files) {
      const std::wstring from = StagePath(file);
      if (!CopyFileW(from.c_str(), (folder_ + L"\\" + file).c_str(), FALSE)) {
        ADD_FAILURE() << "cannot copy " << std::string(from.begin(), from.end()) << " (" << GetLastError() << ")";
        return;
      }
    }
    module_.reset(LoadLibraryW(ModulePath().c_str()));
    if (!module_) {
      ADD_FAILURE() << "cannot load the module (" << GetLastError() << ")";
      return;
    }
    canUnloadNow_ = ProcAs<PFN_DllCanUnloadNow>(module_.get(), "DllCanUnloadNow");
    getInterface_ = ProcAs<PFN_DllGetInterface>(module_.get(), "DllGetInterface");
    if (!canUnloadNow_ || !getInterface_) ADD_FAILURE() << "exports missing";
  }

  ~Scenario() { Unload(); }

  bool Loaded() const { return module_ && canUnloadNow_ && getInterface_; }
  HMODULE Module() const { return module_.get(); }
  std::wstring Folder() const { return folder_; }
  std::wstring ModulePath() const { return folder_ + L"\\VexProcessEnv.dll"; }

  HRESULT CanUnloadNow() const { return canUnloadNow_(); }
  HRESULT GetInterface(const GUID& iid, void** out) const { return getInterface_(iid, out); }

  // A new plugin object each time, as DllGetInterface makes one per call.
  IPlugin* NewPlugin() const {
    IPlugin* p = nullptr;
    EXPECT_EQ(S_OK, getInterface_(IID_IPlugin, reinterpret_cast<void**>(&p)));
    return p;
  }
  IProcessEnv* NewEnv() const {
    IProcessEnv* p = nullptr;
    EXPECT_EQ(S_OK, getInterface_(IID_IProcessEnv, reinterpret_cast<void**>(&p)));
    return p;
  }

  // A sibling this module copy has loaded, found by its full path.
  HMODULE Sibling(const wchar_t* name) const { return GetModuleHandleW((folder_ + L"\\" + name).c_str()); }

  // The host's last step: nothing alive, so the module may go.
  void Unload() {
    if (!module_) return;
    EXPECT_EQ(S_OK, canUnloadNow_()) << "a plugin object is still alive";
    module_.reset();
  }

 private:
  std::wstring folder_;
  ModuleReference module_;
  PFN_DllCanUnloadNow canUnloadNow_ = nullptr;
  PFN_DllGetInterface getInterface_ = nullptr;
};

// A chain of real processes below this one: link `depth` is this process's child, link 1 the
// deepest. All links end when the chain object goes.
class ProcessChain {
 public:
  explicit ProcessChain(int depth, const wchar_t* program = L"chain_child.exe") : depth_(depth) {
    static int serial = 0;
    tag_ = L"Local\\vex-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++serial);
    quit_.reset(CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-quit").c_str()));
    ready_.reset(CreateEventW(nullptr, TRUE, FALSE, (tag_ + L"-ready").c_str()));
    mapping_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 16 * sizeof(DWORD),
                                      (tag_ + L"-pids").c_str()));
    pids_ = static_cast<volatile DWORD*>(MapViewOfFile(mapping_.get(), FILE_MAP_WRITE, 0, 0, 16 * sizeof(DWORD)));
    const std::wstring child = ExeDir() + L"\\" + program;
    std::wstring command = L"\"" + child + L"\" " + std::to_wstring(depth) + L" " + tag_;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(child.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      ADD_FAILURE() << "cannot start the chain program (" << GetLastError() << ")";
      return;
    }
    const StartedProcess first(pi);  // the chain's links are found by their ids
    started_ = WaitForSingleObject(ready_.get(), 15000) == WAIT_OBJECT_0;
    if (!started_) ADD_FAILURE() << "the process chain did not come up";
  }
  ~ProcessChain() {
    if (quit_) SetEvent(quit_.get());
    // Wait for every link, so the next test starts from a quiet machine.
    for (int d = 1; d <= depth_ && pids_; ++d) {
      if (const ProcessHandle h{OpenProcess(SYNCHRONIZE, FALSE, pids_[d])}) WaitForSingleObject(h.get(), 10000);
    }
    if (pids_) UnmapViewOfFile(const_cast<DWORD*>(pids_));
  }
  ProcessChain(const ProcessChain&) = delete;
  ProcessChain& operator=(const ProcessChain&) = delete;

  bool Started() const { return started_; }
  // Link 1 is the deepest; link `depth` the child of this process.
  uint32_t Pid(int link) const { return pids_ ? pids_[link] : 0; }
  uint32_t Deepest() const { return Pid(1); }

  // Ends one link at once and waits until it has gone.
  bool Kill(int link) {
    const ProcessHandle h(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, Pid(link)));
    if (!h) return false;
    return TerminateProcess(h.get(), 9) && WaitForSingleObject(h.get(), 10000) == WAIT_OBJECT_0;
  }

 private:
  int depth_;
  std::wstring tag_;
  // Closed in the reverse order: the mapping first, then the events.
  EventHandle quit_, ready_;
  MappingHandle mapping_;
  volatile DWORD* pids_ = nullptr;
  bool started_ = false;
};

// ---- answers worked out without the module ------------------------------------------------

inline std::wstring FileMd5ByCryptoApi(const std::wstring& path) {
  std::wstring hex;
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  const FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return hex;
  if (CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) &&
      CryptCreateHash(provider, CALG_MD5, 0, 0, &hash)) {
    BYTE buffer[65536];
    DWORD got = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) CryptHashData(hash, buffer, got, 0);
    BYTE digest[16];
    DWORD length = sizeof(digest);
    if (CryptGetHashParam(hash, HP_HASHVAL, digest, &length, 0)) {
      wchar_t text[3];
      for (DWORD i = 0; i < length; ++i) {
        swprintf(text, 3, L"%02x", digest[i]);
        hex += text;
      }
    }
  }
  if (hash) CryptDestroyHash(hash);
  if (provider) CryptReleaseContext(provider, 0);
  return hex;
}

inline std::wstring LocalTimeText(const FILETIME& utc) {
  FILETIME local;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) return L"";
  wchar_t text[64];
  swprintf(text, 64, L"%04d-%02d-%02d %02d:%02d:%02d", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
           st.wSecond);
  return text;
}

// The import hash of this test program, worked out at build time by another implementation.
inline std::wstring SelfImportHashFromBuild() {
  std::wstring path = SelfPath() + L".imphash";
  FILE* f = _wfopen(path.c_str(), L"r");
  if (!f) return L"";
  char text[128] = {};
  if (!fgets(text, sizeof(text), f)) text[0] = 0;
  fclose(f);
  std::wstring out;
  for (const char* c = text; *c && *c != '\n' && *c != '\r'; ++c) out += static_cast<wchar_t>(*c);
  return out;
}

// ---- the module's answers, taken apart ------------------------------------------------------

std::vector<uint32_t> ChainFromJson(IProcessEnv* env, uint32_t pid, std::wstring* text = nullptr);
std::vector<uint32_t> ChainFromJsonByUid(IProcessEnv* env, uint64_t uid);
// Entry ids of a chain list; parentUids gets the entries' ParentProcessUid when given.
std::vector<uint32_t> ChainFromList(IProcessEnv* env, uint32_t pid);
std::vector<uint32_t> ChainFromListByUid(IProcessEnv* env, uint64_t uid, std::vector<uint64_t>* parentUids = nullptr);
// The first n ids of a chain (all of it when shorter).
inline std::vector<uint32_t> Head(const std::vector<uint32_t>& chain, size_t n) {
  return std::vector<uint32_t>(chain.begin(), chain.begin() + std::min(n, chain.size()));
}

// True when the module tracks a live process with this id.
inline bool Tracked(IProcessEnv* env, uint32_t pid) {
  std::unique_ptr<ProcessDetail> detail(new ProcessDetail());
  return env->GetProcessDetail(pid, detail.get()) == 0;
}

}  // namespace e2e
