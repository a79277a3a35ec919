// The module as a host uses it: loaded by path from a folder laid out per scenario, reached
// through its exports and the two interfaces only, answering about real processes.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "common/process_figures.h"
#include "e2e/e2e_host.h"
#include "standins/actwatch/actwatch_exports.h"
#include "support/filetime.h"
#include "support/handles.h"

namespace e2e {
namespace {

using Ids = std::vector<uint32_t>;

const std::vector<std::wstring> kAllSiblings(std::begin(Scenario::kAllSiblings), std::end(Scenario::kAllSiblings));

struct FileFacts {
  uint64_t size = 0;
  FILETIME creation{}, change{};
};

FileFacts FactsOf(const std::wstring& path) {
  FileFacts facts;
  WIN32_FIND_DATAW data;
  if (!FindHandle(FindFirstFileW(path.c_str(), &data))) return facts;
  facts.size = (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
  facts.creation = data.ftCreationTime;
  facts.change = data.ftLastWriteTime;
  return facts;
}

FILETIME SelfCreationTime() {
  FILETIME creation{}, exit{}, kernel{}, user{};
  GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user);
  return creation;
}

using vex::ToU64;

std::unique_ptr<ProcessDetail> Detail(IProcessEnv* env, uint32_t pid) {
  std::unique_ptr<ProcessDetail> detail(new ProcessDetail());
  if (env->GetProcessDetail(pid, detail.get()) != 0) return nullptr;
  return detail;
}

// What the module reports about this test host must match what the system and other
// implementations say about it.
void ExpectDetailOfSelf(IProcessEnv* env) {
  std::unique_ptr<ProcessDetail> d = Detail(env, GetCurrentProcessId());
  ASSERT_NE(nullptr, d);
  const std::wstring self = SelfPath();
  const FileFacts facts = FactsOf(self);
  EXPECT_EQ(0, _wcsicmp(self.c_str(), d->ProcessPath)) << std::string(self.begin(), self.end());
  EXPECT_EQ(GetCurrentProcessId() ^ ToU64(SelfCreationTime()), d->ProcessUid);
  EXPECT_EQ(FileMd5ByCryptoApi(self), std::wstring(d->ProcessHash));
  EXPECT_EQ(32u, wcslen(d->ProcessHash));
  EXPECT_EQ(facts.size, d->ProcessFileSize);
  const std::wstring imphash = SelfImportHashFromBuild();
  ASSERT_EQ(32u, imphash.size());
  EXPECT_EQ(imphash, std::wstring(d->ProcessImpHash));
  EXPECT_EQ(LocalTimeText(facts.creation), std::wstring(d->ProcessFileCreationTime));
  EXPECT_EQ(LocalTimeText(facts.change), std::wstring(d->ProcessFileChangeTime));
  EXPECT_EQ(LocalTimeText(SelfCreationTime()), std::wstring(d->ProcessCreationTime));
}

template <typename Fn>
Fn SiblingExport(const Scenario& s, const char* name) {
  HMODULE monitor = s.Sibling(L"actwatch.dll");
  return monitor ? ProcAs<Fn>(monitor, name) : nullptr;
}

TEST(EndToEnd, WithAllSiblings) {
  ProcessChain chain(3);
  ASSERT_TRUE(chain.Started());
  const uint32_t self = GetCurrentProcessId();
  const Ids expected = {chain.Pid(1), chain.Pid(2), chain.Pid(3), self};

  Scenario s(L"all-siblings", kAllSiblings);
  ASSERT_TRUE(s.Loaded());
  EXPECT_EQ(S_OK, s.CanUnloadNow());
  {
    ComPtr<IPlugin> plugin(s.NewPlugin());
    ComPtr<IProcessEnv> env(s.NewEnv());
    ASSERT_TRUE(plugin && env);
    EXPECT_EQ(S_FALSE, s.CanUnloadNow());
    ASSERT_EQ(S_OK, plugin->Init(0));

    // Running before Init: found by the population, up through this host.
    EXPECT_EQ(expected, Head(ChainFromJson(env.get(), chain.Deepest()), 4));
    EXPECT_EQ(expected, Head(ChainFromList(env.get(), chain.Deepest()), 4));

    // Started after Init: reported by the monitor.
    {
      ProcessChain late(1);
      ASSERT_TRUE(late.Started());
      EXPECT_TRUE(WaitUntil([&] { return Tracked(env.get(), late.Deepest()); }));
      EXPECT_EQ((Ids{late.Deepest(), self}), Head(ChainFromList(env.get(), late.Deepest()), 2));
    }

    // The middle link ends: the deepest's chain still climbs through its record.
    uint64_t deepestUid = 0;
    ASSERT_EQ(0, env->FindProcessUid(chain.Deepest(), chain.Pid(2), &deepestUid));
    std::unique_ptr<ProcessDetail> middle = Detail(env.get(), chain.Pid(2));
    ASSERT_NE(nullptr, middle);
    ASSERT_TRUE(chain.Kill(2));
    EXPECT_TRUE(WaitUntil([&] { return !Tracked(env.get(), chain.Pid(2)); }));
    EXPECT_EQ(expected, Head(ChainFromList(env.get(), chain.Deepest()), 4));
    std::vector<uint64_t> parentUids;
    EXPECT_EQ(expected, Head(ChainFromListByUid(env.get(), deepestUid, &parentUids), 4));
    ASSERT_GE(parentUids.size(), 1u);
    EXPECT_EQ(middle->ProcessUid, parentUids[0]);
    // The exited record itself is still found by its key.
    EXPECT_EQ((Ids{chain.Pid(2), chain.Pid(3), self}), Head(ChainFromJsonByUid(env.get(), middle->ProcessUid), 3));

    ExpectDetailOfSelf(env.get());

    // Stopped, the tree still answers; started again, it works as before.
    EXPECT_EQ(S_OK, plugin->Uninit());
    EXPECT_EQ(expected, Head(ChainFromJson(env.get(), chain.Deepest()), 4));
    ASSERT_EQ(S_OK, plugin->Init(0));
    {
      ProcessChain again(1);
      ASSERT_TRUE(again.Started());
      EXPECT_TRUE(WaitUntil([&] { return Tracked(env.get(), again.Deepest()); }));
    }
    EXPECT_EQ(S_OK, plugin->Uninit());
  }
  EXPECT_EQ(S_OK, s.CanUnloadNow());
}

TEST(EndToEnd, WithoutTheMonitorInitFailsAndTheFirstPopulationAnswers) {
  ProcessChain chain(2);
  ASSERT_TRUE(chain.Started());
  Scenario s(L"no-monitor", {L"CertProbe.dll", L"Digestor.dll", L"outbox.dll", L"Taskrun.dll"});
  ASSERT_TRUE(s.Loaded());
  {
    ComPtr<IPlugin> plugin(s.NewPlugin());
    ComPtr<IProcessEnv> env(s.NewEnv());
    ASSERT_TRUE(plugin && env);
    EXPECT_EQ(E_FAIL, plugin->Init(0));
    EXPECT_EQ((Ids{chain.Pid(1), chain.Pid(2), GetCurrentProcessId()}), Head(ChainFromList(env.get(), chain.Deepest()), 3));
    EXPECT_TRUE(Tracked(env.get(), GetCurrentProcessId()));
    // Still failing, still answering; nothing runs, so there is nothing to stop.
    EXPECT_EQ(E_FAIL, plugin->Init(0));
    EXPECT_EQ(S_OK, plugin->Uninit());
    EXPECT_EQ((Ids{chain.Pid(1), chain.Pid(2)}), Head(ChainFromJson(env.get(), chain.Deepest()), 2));
    EXPECT_EQ(S_FALSE, s.CanUnloadNow());
  }
  EXPECT_EQ(S_OK, s.CanUnloadNow());
}

TEST(EndToEnd, SignerNamesComeFromTheSignatureServiceOnly) {
  ProcessChain signedChain(2, L"chain_child_signed.exe");
  ASSERT_TRUE(signedChain.Started());
  struct Case {
    const wchar_t* scenario;
    std::vector<std::wstring> siblings;
    const wchar_t* signer;
  };
  const Case cases[] = {
      {L"signer-all", kAllSiblings, L"Vex E2E Test Signer"},
      {L"signer-none", {}, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario, c.scenario + wcslen(c.scenario)));
    Scenario s(c.scenario, c.siblings);
    ASSERT_TRUE(s.Loaded());
    ComPtr<IPlugin> plugin(s.NewPlugin());
    ComPtr<IProcessEnv> env(s.NewEnv());
    ASSERT_TRUE(plugin && env);
    plugin->Init(0);
    std::unique_ptr<ProcessDetail> d = Detail(env.get(), signedChain.Deepest());
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(std::wstring(c.signer), std::wstring(d->ProcessSignName));
    // This host is not signed.
    std::unique_ptr<ProcessDetail> host = Detail(env.get(), GetCurrentProcessId());
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(L"", std::wstring(host->ProcessSignName));
    // The parent, signed as well, handed its signer down.
    EXPECT_EQ(std::wstring(c.signer), std::wstring(d->ParentProcessSignName));
    plugin->Uninit();
  }
}

TEST(EndToEnd, WithNoSiblingsDigestsAreComputedInTheModule) {
  Scenario s(L"no-siblings", {});
  ASSERT_TRUE(s.Loaded());
  ComPtr<IPlugin> plugin(s.NewPlugin());
  ComPtr<IProcessEnv> env(s.NewEnv());
  ASSERT_TRUE(plugin && env);
  EXPECT_EQ(E_FAIL, plugin->Init(0));
  ExpectDetailOfSelf(env.get());
  EXPECT_EQ(S_OK, plugin->Uninit());
}

TEST(EndToEnd, LifecycleThroughSeveralObjectsAndThreads) {
  Scenario s(L"lifecycle", kAllSiblings);
  ASSERT_TRUE(s.Loaded());
  ComPtr<IPlugin> first(s.NewPlugin());
  ComPtr<IPlugin> second(s.NewPlugin());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());

  ASSERT_EQ(S_OK, first->Init(0));
  auto registered = SiblingExport<ActwatchRegisteredCountFn>(s, "ActwatchRegisteredCount");
  ASSERT_NE(nullptr, registered);
  auto callbacks = [&] { return std::make_pair(registered(40), registered(41)); };
  const auto none = std::make_pair(0, 0);
  const auto once = std::make_pair(1, 1);
  EXPECT_EQ(once, callbacks());

  // Twice started is started once; stopped through another object, it is stopped for all.
  EXPECT_EQ(S_OK, second->Init(0));
  EXPECT_EQ(once, callbacks());
  EXPECT_EQ(S_OK, second->Uninit());
  EXPECT_EQ(none, callbacks());
  EXPECT_EQ(S_OK, first->Uninit());
  EXPECT_EQ(none, callbacks());
  EXPECT_EQ(0, first->Reserved());

  // Init and Uninit from two threads at once: each runs whole, one after the other.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> ready{0};
    HRESULT initResult = E_UNEXPECTED, uninitResult = E_UNEXPECTED;
    std::thread starter([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      initResult = first->Init(0);
    });
    std::thread stopper([&] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      uninitResult = second->Uninit();
    });
    starter.join();
    stopper.join();
    EXPECT_EQ(S_OK, initResult);
    EXPECT_EQ(S_OK, uninitResult);
    const auto now = callbacks();
    EXPECT_TRUE(now == none || now == once) << now.first << "," << now.second;
    EXPECT_EQ(S_OK, second->Uninit());
    EXPECT_EQ(none, callbacks());
  }

  // Running is not an object: with every object released the module may be unloaded, and an
  // object made afterwards stops what the released ones started.
  ASSERT_EQ(S_OK, first->Init(0));
  first.reset();
  second.reset();
  EXPECT_EQ(S_OK, s.CanUnloadNow());
  EXPECT_EQ(once, callbacks());
  ComPtr<IPlugin> later(s.NewPlugin());
  ASSERT_TRUE(later);
  EXPECT_EQ(S_FALSE, s.CanUnloadNow());
  EXPECT_EQ(S_OK, later->Uninit());
  EXPECT_EQ(none, callbacks());
}

// Every monitor this process has loaded, one per scenario folder, its live source switched on or
// off. A live source holds a handle for each snapshot and each new process it looks at, and
// another test program's processes may start at any moment.
void SwitchEveryLiveSource(bool on) {
  const SnapshotHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32, 0));
  ASSERT_TRUE(snap);
  MODULEENTRY32W e;
  e.dwSize = sizeof(e);
  for (BOOL ok = Module32FirstW(snap.get(), &e); ok; ok = Module32NextW(snap.get(), &e))
    if (_wcsicmp(e.szModule, L"actwatch.dll") == 0)
      if (auto setLive = ProcAs<ActwatchSetLiveSourceFn>(e.hModule, "ActwatchSetLiveSource")) setLive(on ? 1 : 0);
}

// A host that loads and unloads the module over and over keeps nothing of it: every cycle's
// records, handles, TLS indices and runtime memory go with the unload. A query from a thread
// that ends before the unload and one from a thread that outlives it both take part.
TEST(EndToEnd, UnloadingLeavesNoHandlesTlsIndicesOrMemoryBehind) {
  Scenario s(L"cycles", kAllSiblings);
  ASSERT_TRUE(s.Loaded());
  s.Unload();
  // The monitor from this folder and those of earlier scenarios without their live sources: no
  // handle of theirs comes and goes while the counts are taken.
  HMODULE monitor = LoadLibraryW((s.Folder() + L"\\actwatch.dll").c_str());
  ASSERT_NE(nullptr, monitor);
  SwitchEveryLiveSource(false);

  const EventHandle ask(CreateEventW(nullptr, FALSE, FALSE, nullptr)), answered(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  IProcessEnv* volatile shared = nullptr;
  std::atomic<bool> over{false};
  std::thread lasting([&] {  // outlives every unload
    while (WaitForSingleObject(ask.get(), INFINITE) == WAIT_OBJECT_0 && !over) {
      std::unique_ptr<ProcessDetail> d(new ProcessDetail());
      shared->GetProcessDetail(GetCurrentProcessId(), d.get());
      SetEvent(answered.get());
    }
  });
  auto cycle = [&] {
    ModuleReference m(LoadLibraryW(s.ModulePath().c_str()));
    ASSERT_TRUE(m);
    auto get = ProcAs<PFN_DllGetInterface>(m.get(), "DllGetInterface");
    ComPtr<IPlugin> plugin;
    ComPtr<IProcessEnv> env;
    ASSERT_EQ(S_OK, get(IID_IPlugin, plugin.put_void()));
    ASSERT_EQ(S_OK, get(IID_IProcessEnv, env.put_void()));
    ASSERT_EQ(S_OK, plugin->Init(0));
    EXPECT_EQ(1u, ChainFromJson(env.get(), GetCurrentProcessId()).empty() ? 0u : 1u);
    IProcessEnv* const raw = env.get();
    std::thread([raw] { EXPECT_FALSE(ChainFromList(raw, GetCurrentProcessId()).empty()); }).join();
    shared = raw;
    SetEvent(ask.get());
    WaitForSingleObject(answered.get(), 10000);
    EXPECT_EQ(S_OK, plugin->Uninit());
    plugin.reset();
    env.reset();
    EXPECT_EQ(S_OK, ProcAs<PFN_DllCanUnloadNow>(m.get(), "DllCanUnloadNow")());
    m.reset();
    EXPECT_EQ(nullptr, GetModuleHandleW(s.ModulePath().c_str())) << "the module stayed loaded";
  };
  // The first cycles load what stays by design: the siblings and the system's COM modules.
  for (int i = 0; i < 5; ++i) cycle();
  HandlesLeftBehind handles;
  const unsigned long handleCount = OwnHandleCount();
  const DWORD tls = LowestFreeTlsIndex();
  const size_t bytes = CommittedPrivateBytes();
  constexpr int kCycles = 30;
  for (int i = 0; i < kCycles; ++i) cycle();
  // A lock of the system's own modules (the heap's, the loader's) first contended during these
  // cycles keeps its semaphore from then on, and a thread that first waits for a mutex keeps its
  // event; a handle the module left behind would come with every cycle.
  EXPECT_EQ("", handles.Look());
  EXPECT_LE(handles.LockWaits(), 3) << "over " << kCycles << " cycles";
  EXPECT_LE(OwnHandleCount(), handleCount + 3);
  EXPECT_EQ(tls, LowestFreeTlsIndex());
  const double grownKb = (static_cast<double>(CommittedPrivateBytes()) - static_cast<double>(bytes)) / 1024;
  EXPECT_LT(grownKb, 128.0) << "over " << kCycles << " cycles";
  over = true;
  SetEvent(ask.get());
  lasting.join();
  SwitchEveryLiveSource(true);
}

// A host that unloads the module while it still holds chain results: those blocks stay as they
// were, readable after the unload, while the memory of the blocks it gave back goes.
TEST(EndToEnd, ResultsTheHostStillHoldsOutliveTheUnload) {
  const uint32_t self = GetCurrentProcessId();
  ProcessEntryList* heldList = nullptr;
  wchar_t* heldJson = nullptr;
  void* returned = nullptr;
  std::string listBytes, jsonBytes;
  {
    Scenario s(L"held-results", kAllSiblings);
    ASSERT_TRUE(s.Loaded());
    {
      ComPtr<IPlugin> plugin(s.NewPlugin());
      ComPtr<IProcessEnv> env(s.NewEnv());
      ASSERT_TRUE(plugin && env);
      ASSERT_EQ(S_OK, plugin->Init(0));
      ProcessEntryList* list = nullptr;
      ASSERT_EQ(0, env->GetProcessChainList(self, &list));
      returned = list;
      ASSERT_EQ(0, env->GetProcessChainList(self, &heldList));
      ASSERT_EQ(0, env->GetProcessChainJson(self, &heldJson));
      EXPECT_EQ(0, env->FreeResult(list));
      listBytes.assign(reinterpret_cast<const char*>(heldList), 8 + heldList->Count * sizeof(ProcessEntry));
      jsonBytes.assign(reinterpret_cast<const char*>(heldJson), wcslen(heldJson) * 2 + 8);
      EXPECT_EQ(S_OK, plugin->Uninit());
    }
    s.Unload();
    EXPECT_EQ(nullptr, GetModuleHandleW(s.ModulePath().c_str())) << "the module stayed loaded";
  }
  EXPECT_EQ(listBytes, std::string(reinterpret_cast<const char*>(heldList), listBytes.size()));
  EXPECT_EQ(jsonBytes, std::string(reinterpret_cast<const char*>(heldJson), jsonBytes.size()));
  EXPECT_EQ(self, heldList->Entries[0].ProcessId);
  MEMORY_BASIC_INFORMATION info;
  ASSERT_NE(0u, VirtualQuery(returned, &info, sizeof(info)));
  EXPECT_NE(static_cast<DWORD>(MEM_COMMIT), info.State) << "a block given back kept its memory after the unload";
}

TEST(EndToEnd, ExportsAndTheirResults) {
  Scenario s(L"exports", {});
  ASSERT_TRUE(s.Loaded());
  auto reg = ProcAs<PFN_DllRegisterServer>(s.Module(), "DllRegisterServer");
  auto unreg = ProcAs<PFN_DllRegisterServer>(s.Module(), "DllUnregisterServer");
  ASSERT_TRUE(reg && unreg);
  EXPECT_EQ(S_OK, reg());
  EXPECT_EQ(S_OK, unreg());

  void* const untouched = reinterpret_cast<void*>(0x5A5A5A5A);
  void* out = untouched;
  EXPECT_EQ(E_NOINTERFACE, s.GetInterface(IID_IUnknown, &out));
  EXPECT_EQ(untouched, out);
  EXPECT_EQ(E_POINTER, s.GetInterface(IID_IPlugin, nullptr));
  // A host written in C may pass a null identifier.
  auto byPointer = ProcAs<HRESULT(STDAPICALLTYPE*)(const GUID*, void**)>(s.Module(), "DllGetInterface");
  EXPECT_EQ(E_POINTER, byPointer(nullptr, &out));
  EXPECT_EQ(S_OK, s.CanUnloadNow());

  // One object, two views, released once each.
  IPlugin* plugin = nullptr;
  ASSERT_EQ(S_OK, s.GetInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
  IProcessEnv* env = nullptr;
  ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)));
  IUnknown* identity = nullptr;
  ASSERT_EQ(S_OK, env->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
  EXPECT_EQ(static_cast<void*>(plugin), static_cast<void*>(identity));
  identity->Release();
  EXPECT_EQ(0, env->FreeResult(nullptr));
  uint64_t uid = 0;
  EXPECT_EQ(0, env->CalcProcessUid(GetCurrentProcessId(), &uid));
  EXPECT_EQ(GetCurrentProcessId() ^ ToU64(SelfCreationTime()), uid);
  EXPECT_EQ(1, env->CalcProcessUid(GetCurrentProcessId(), nullptr));
  EXPECT_EQ(S_FALSE, s.CanUnloadNow());
  plugin->Release();
  EXPECT_EQ(S_FALSE, s.CanUnloadNow());
  env->Release();
  EXPECT_EQ(S_OK, s.CanUnloadNow());
}

// ---- the image itself ------------------------------------------------------------------------

template <typename T>
const T* At(HMODULE module, DWORD rva) {
  return reinterpret_cast<const T*>(reinterpret_cast<const BYTE*>(module) + rva);
}

const IMAGE_DATA_DIRECTORY& Directory(HMODULE module, int which) {
  const auto* dos = At<IMAGE_DOS_HEADER>(module, 0);
  const auto* nt = At<IMAGE_NT_HEADERS32>(module, dos->e_lfanew);
  return nt->OptionalHeader.DataDirectory[which];
}

TEST(EndToEnd, ImageExportsExactlyTheFourNamesAtTheirOrdinals) {
  Scenario s(L"image", {});
  ASSERT_TRUE(s.Loaded());
  const IMAGE_DATA_DIRECTORY& dir = Directory(s.Module(), IMAGE_DIRECTORY_ENTRY_EXPORT);
  ASSERT_NE(0u, dir.VirtualAddress);
  const auto* exports = At<IMAGE_EXPORT_DIRECTORY>(s.Module(), dir.VirtualAddress);
  EXPECT_EQ(1u, exports->Base);
  ASSERT_EQ(4u, exports->NumberOfFunctions);
  ASSERT_EQ(4u, exports->NumberOfNames);
  const DWORD* names = At<DWORD>(s.Module(), exports->AddressOfNames);
  const WORD* ordinals = At<WORD>(s.Module(), exports->AddressOfNameOrdinals);
  const DWORD* functions = At<DWORD>(s.Module(), exports->AddressOfFunctions);
  std::map<std::string, DWORD> byName;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i)
    byName[At<char>(s.Module(), names[i])] = exports->Base + ordinals[i];
  const std::map<std::string, DWORD> expected = {
      {"DllCanUnloadNow", 1}, {"DllGetInterface", 2}, {"DllRegisterServer", 3}, {"DllUnregisterServer", 4}};
  EXPECT_EQ(expected, byName);
  // The last two are one entry.
  EXPECT_EQ(functions[2], functions[3]);
  EXPECT_NE(functions[0], functions[1]);
  EXPECT_NE(functions[1], functions[2]);
  EXPECT_EQ(GetProcAddress(s.Module(), MAKEINTRESOURCEA(4)), GetProcAddress(s.Module(), "DllRegisterServer"));
  // Each is the module's own code, not a jump through the import table to a system module's
  // export of the same name (OLE libraries export three of these names too).
  for (DWORD i = 0; i < exports->NumberOfFunctions; ++i) {
    SCOPED_TRACE(i);
    const BYTE* code = At<BYTE>(s.Module(), functions[i]);
    EXPECT_FALSE(code[0] == 0xFF && code[1] == 0x25);
  }
}

TEST(EndToEnd, ImageImportsSystemModulesOnly) {
  Scenario s(L"image", {});
  ASSERT_TRUE(s.Loaded());
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);  // the 32-bit one, for a 32-bit program
  const IMAGE_DATA_DIRECTORY& dir = Directory(s.Module(), IMAGE_DIRECTORY_ENTRY_IMPORT);
  ASSERT_NE(0u, dir.VirtualAddress);
  int count = 0;
  for (const auto* d = At<IMAGE_IMPORT_DESCRIPTOR>(s.Module(), dir.VirtualAddress); d->Name != 0; ++d, ++count) {
    const std::string name = At<char>(s.Module(), d->Name);
    SCOPED_TRACE(name);
    const std::wstring wide(name.begin(), name.end());
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((std::wstring(system) + L"\\" + wide).c_str()))
        << "not a system module";
    for (const char* runtime : {"libgcc", "libstdc++", "libwinpthread"})
      EXPECT_EQ(std::string::npos, name.find(runtime));
  }
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace e2e
