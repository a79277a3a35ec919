#include <windows.h>


#include <cstdio>

#include "procenv/module_host.h"
#include "procenv/sibling_notes.h"
#include "procenv/version_info.h"

namespace procenv {

namespace {

std::wstring SystemMessage(DWORD code) {
  LocalMemory buffer;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(buffer.put()), 0, nullptr);
  const wchar_t* text = static_cast<const wchar_t*>(buffer.get());
  std::wstring out = n && text ? std::wstring(text, n) : std::wstring();
  while (!out.empty() && (out.back() == L'\n' || out.back() == L'\r' || out.back() == L' ' || out.back() == L'.'))
    out.pop_back();
  return out + (out.empty() ? L"" : L" ") + L"(error " + std::to_wstring(code) + L")";
}

std::wstring Hex(HRESULT hr) {
  wchar_t buf[16];
  std::swprintf(buf, 16, L"0x%08lX", static_cast<unsigned long>(hr));
  return buf;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t buf[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(sizeof buf / sizeof buf[0]), buf, nullptr);
  if (n == 0 || n >= sizeof buf / sizeof buf[0]) return path;
  return buf;
}

std::wstring FolderOf(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

bool FileExists(const std::wstring& path) {
  DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

std::wstring ModuleHost::DefaultModulePath() {
  wchar_t self[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, self, static_cast<DWORD>(sizeof self / sizeof self[0]));
  if (n == 0 || n >= sizeof self / sizeof self[0]) return L"VexProcessEnv.dll";
  return FolderOf(std::wstring(self, n)) + L"\\VexProcessEnv.dll";
}

ModuleHost::~ModuleHost() { Stop(); }

int ModuleHost::Load(const std::wstring& path, Console& con) {
  path_ = FullPath(path);
  folder_ = FolderOf(path_);
  if (!FileExists(path_)) {
    con.Err(L"procenv: the module " + path_ + L" does not exist (give another with --module PATH)\n");
    return kExitNoModule;
  }
  // As the host loads it: by full path, its own folder searched first for what it needs.
  module_.reset(LoadLibraryExW(path_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!module_) {
    con.Err(L"procenv: cannot load the module " + path_ + L": " + SystemMessage(GetLastError()) + L"\n");
    return kExitNoModule;
  }
  return kExitOk;
}

int ModuleHost::Start(const std::wstring& path, Console& con) {
  if (int code = Load(path, con)) return code;
  auto getInterface =
      reinterpret_cast<PFN_DllGetInterface>(reinterpret_cast<void*>(GetProcAddress(module_.get(), "DllGetInterface")));
  if (!getInterface) {
    con.Err(L"procenv: " + path_ + L" is not the process environment module: it has no DllGetInterface export\n");
    return kExitNoModule;
  }
  HRESULT hr = getInterface(IID_IPlugin, plugin_.put_void());
  if (FAILED(hr) || !plugin_) {
    plugin_.release();  // whatever a failed call left there is no reference of ours
    con.Err(L"procenv: the module hands out no IPlugin interface (DllGetInterface returned " + Hex(hr) + L")\n");
    return kExitNoModule;
  }
  hr = getInterface(IID_IProcessEnv, env_.put_void());
  if (FAILED(hr) || !env_) {
    env_.release();
    con.Err(L"procenv: the module hands out no IProcessEnv interface (DllGetInterface returned " + Hex(hr) + L")\n");
    return kExitNoModule;
  }
  hr = plugin_->Init(0);
  if (FAILED(hr)) {
    // A failed Init leaves nothing running and Uninit is not owed, but the records of the
    // start-up enumeration stay and answer.
    con.Err(L"procenv: warning: the module did not start its event intake: Init returned " + Hex(hr) +
            L"; answers come from its start-up enumeration only\n");
    ExplainInitFailure(con);
    return kExitOk;
  }
  started_ = true;
  monitorBound_ = true;
  NoteMissingSiblings(con);
  return kExitOk;
}

ModuleSession ModuleHost::Session() const {
  ModuleSession s;
  s.monitorBound = monitorBound_;
  s.modulePath = path_;
  if (!module_) return s;
  HRSRC info = FindResourceW(module_.get(), MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  HGLOBAL loaded = info ? LoadResource(module_.get(), info) : nullptr;
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (data) {
    if (auto v = ParseVersionResource(static_cast<const uint8_t*>(data), SizeofResource(module_.get(), info)))
      s.moduleVersion = VersionText(*v);
  }
  return s;
}

void ModuleHost::ExplainInitFailure(Console& con) const {
  bool explained = false;
  for (const auto& note : SiblingNotes()) {
    const std::wstring sibling = folder_ + L"\\" + note.file;
    if (FileExists(sibling)) continue;
    con.Err(L"procenv: " + MissingSiblingLine(note, folder_) + L"\n");
    explained = explained || note.requiredToStart;
  }
  if (explained) return;
  // The monitor is there but would not serve: say what is wrong with it.
  for (const auto& note : SiblingNotes()) {
    if (!note.requiredToStart) continue;
    const std::wstring sibling = folder_ + L"\\" + note.file;
    HMODULE m = LoadLibraryExW(sibling.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!m) {
      con.Err(L"procenv: " + std::wstring(note.file) + L" (" + note.role + L") is in " + folder_ +
              L" but cannot be loaded: " + SystemMessage(GetLastError()) + L"\n");
    } else if (!GetProcAddress(m, "DllGetInterface")) {
      con.Err(L"procenv: " + std::wstring(note.file) + L" (" + note.role + L") in " + folder_ +
              L" has no DllGetInterface export\n");
    } else {
      con.Err(L"procenv: " + std::wstring(note.file) + L" (" + note.role + L") in " + folder_ +
              L" is there but refused its interface, or the module could not start its event thread\n");
    }
    // Sibling modules stay loaded once loaded, as the module itself keeps them.
  }
}

void ModuleHost::NoteMissingSiblings(Console& con) const {
  for (const auto& note : SiblingNotes()) {
    if (!FileExists(folder_ + L"\\" + note.file)) con.Err(L"procenv: note: " + MissingSiblingLine(note, folder_) + L"\n");
  }
}

void ModuleHost::Stop() {
  if (started_ && plugin_) plugin_->Uninit();
  started_ = false;
  monitorBound_ = false;
  env_.reset();
  plugin_.reset();
  // A module that says it cannot be unloaded keeps this reference for the rest of the process.
  if (!FreeIfUnloadable(module_)) module_.release();
}

}  // namespace procenv
