// The interface table and the plugin object as the exports hand it out: which identifiers are
// known, what happens to the out pointer, the two views of one object, and the module lock count.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "VexProcessEnv.h"
#include "common/failing_allocations.h"
#include "common/scripted_seam.h"
#include "engine/process_env_library.h"
#include "module/object_model.h"
#include "module/process_env_object.h"

namespace {

GUID WithByteFlipped(const GUID& iid, size_t index) {
  GUID out = iid;
  reinterpret_cast<unsigned char*>(&out)[index] ^= 0x01;
  return out;
}

void* const kUntouched = reinterpret_cast<void*>(0x5A5A5A5A);

// The key of a scripted process created at this second.
uint64_t UidAt(uint32_t pid, uint64_t seconds) { return pid ^ ScriptedSeam::Ft(seconds); }

// A parent (its own parent 4, untracked) created at 10 s and its child created at 20 s, scripted
// in the seam and inserted into the module's one engine, which the IProcessEnv view answers from.
void TrackInModuleEngine(ScriptedSeam& seam, uint32_t parent, uint32_t child, const wchar_t* childPath) {
  seam.AddProcess(parent, 4, ScriptedSeam::Ft(10));
  seam.AddProcess(child, parent, ScriptedSeam::Ft(20));
  struct Record {
    uint32_t pid, parent;
    uint64_t uid, parentUid;
    const wchar_t* path;
  };
  CZuProcessEnvLibrary& engine = CZuProcessEnvLibrary::Instance();
  for (const Record& r : {Record{parent, 4, UidAt(parent, 10), ~uint64_t{0}, L"C:\\parent.exe"},
                          Record{child, parent, UidAt(child, 20), UidAt(parent, 10), childPath}}) {
    ProcessItem* item = engine.AllocateItem();
    ASSERT_NE(nullptr, item);
    item->ProcessId = r.pid;
    item->ParentProcessId = r.parent;
    item->ProcessUid = r.uid;
    item->ParentProcessUid = r.parentUid;
    item->ProcessPath = r.path;
    ASSERT_EQ(1, engine.Insert(item));
  }
}

TEST(InterfaceTable, KnownIdentifiersCreateAnObjectWithThatView) {
  const LONG baseline = g_MainModule.GetLockCount();
  const GUID* known[] = {&IID_IPlugin, &IID_IProcessEnv};
  for (const GUID* iid : known) {
    SCOPED_TRACE(iid == &IID_IPlugin ? "IPlugin" : "IProcessEnv");
    void* out = kUntouched;
    ASSERT_EQ(S_OK, ZuDllGetInterface(*iid, &out));
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(baseline + 1, g_MainModule.GetLockCount());
    // The view handed out answers to its own identifier with itself.
    void* again = nullptr;
    ASSERT_EQ(S_OK, static_cast<IUnknown*>(out)->QueryInterface(*iid, &again));
    EXPECT_EQ(out, again);
    EXPECT_EQ(1u, static_cast<IUnknown*>(again)->Release());
    EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());
    EXPECT_EQ(baseline, g_MainModule.GetLockCount());
  }
}

TEST(InterfaceTable, UnknownIdentifiersLeaveTheOutPointerAlone) {
  const LONG baseline = g_MainModule.GetLockCount();
  struct Case {
    std::string name;
    GUID iid;
  };
  std::vector<Case> cases = {{"IUnknown", IID_IUnknown}, {"IClassFactory", IID_IClassFactory}, {"zero", GUID{}}};
  for (size_t i = 0; i < sizeof(GUID); ++i) {
    cases.push_back({"IPlugin byte " + std::to_string(i), WithByteFlipped(IID_IPlugin, i)});
    cases.push_back({"IProcessEnv byte " + std::to_string(i), WithByteFlipped(IID_IProcessEnv, i)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* out = kUntouched;
    EXPECT_EQ(E_NOINTERFACE, ZuDllGetInterface(c.iid, &out));
    EXPECT_EQ(kUntouched, out);
    EXPECT_EQ(E_NOINTERFACE, ZuDllGetInterface(c.iid, nullptr));
  }
  EXPECT_EQ(baseline, g_MainModule.GetLockCount());
}

TEST(InterfaceTable, KnownIdentifierWithNullOutPointerIsRefused) {
  const LONG baseline = g_MainModule.GetLockCount();
  EXPECT_EQ(E_POINTER, ZuDllGetInterface(IID_IPlugin, nullptr));
  EXPECT_EQ(E_POINTER, ZuDllGetInterface(IID_IProcessEnv, nullptr));
  EXPECT_EQ(baseline, g_MainModule.GetLockCount());
}

TEST(InterfaceTable, EntriesInOrder) {
  EXPECT_STREQ("IProcessEnv", g_InterfaceTable[0].Name);
  EXPECT_TRUE(IsEqualGUID(IID_IProcessEnv, g_InterfaceTable[0].Iid));
  EXPECT_STREQ("IPlugin", g_InterfaceTable[1].Name);
  EXPECT_TRUE(IsEqualGUID(IID_IPlugin, g_InterfaceTable[1].Iid));
}

TEST(PluginObject, TwoViewsOneIdentityOneCount) {
  const LONG baseline = g_MainModule.GetLockCount();
  IPlugin* plugin = nullptr;
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
  IProcessEnv* env = nullptr;
  ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)));
  EXPECT_NE(static_cast<void*>(plugin), static_cast<void*>(env));

  IUnknown* identityFromPlugin = nullptr;
  IUnknown* identityFromEnv = nullptr;
  IPlugin* pluginFromEnv = nullptr;
  ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityFromPlugin)));
  ASSERT_EQ(S_OK, env->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identityFromEnv)));
  ASSERT_EQ(S_OK, env->QueryInterface(IID_IPlugin, reinterpret_cast<void**>(&pluginFromEnv)));
  // The IPlugin view is the identity, from either side.
  EXPECT_EQ(static_cast<void*>(plugin), static_cast<void*>(identityFromPlugin));
  EXPECT_EQ(static_cast<void*>(plugin), static_cast<void*>(identityFromEnv));
  EXPECT_EQ(plugin, pluginFromEnv);
  identityFromPlugin->Release();
  identityFromEnv->Release();
  pluginFromEnv->Release();

  void* out = kUntouched;
  EXPECT_EQ(E_NOINTERFACE, env->QueryInterface(IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, env->QueryInterface(IID_IPlugin, nullptr));
  // A host written in C calls through the table and may pass a null identifier.
  using RawQueryInterface = HRESULT(STDMETHODCALLTYPE*)(void* self, const IID* iid, void** out);
  for (void* view : {static_cast<void*>(plugin), static_cast<void*>(env)}) {
    SCOPED_TRACE(view == static_cast<void*>(plugin) ? "IPlugin" : "IProcessEnv");
    RawQueryInterface query = (*static_cast<RawQueryInterface**>(view))[0];
    out = kUntouched;
    EXPECT_EQ(E_POINTER, query(view, nullptr, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(E_POINTER, query(view, nullptr, nullptr));
  }

  // One DllGetInterface and one QueryInterface: one Release on each view destroys the object.
  EXPECT_EQ(S_FALSE, ZuDllCanUnloadNow());
  EXPECT_EQ(3u, env->AddRef());
  EXPECT_EQ(2u, env->Release());
  EXPECT_EQ(1u, plugin->Release());
  EXPECT_EQ(baseline + 1, g_MainModule.GetLockCount());
  EXPECT_EQ(0u, env->Release());
  EXPECT_EQ(baseline, g_MainModule.GetLockCount());
}

TEST(PluginObject, CanUnloadOnlyWhenNoObjectIsAlive) {
  ASSERT_EQ(0, g_MainModule.GetLockCount());
  EXPECT_EQ(S_OK, ZuDllCanUnloadNow());
  IPlugin* first = nullptr;
  IProcessEnv* second = nullptr;
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&first)));
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IProcessEnv, reinterpret_cast<void**>(&second)));
  EXPECT_EQ(S_FALSE, ZuDllCanUnloadNow());
  first->Release();
  EXPECT_EQ(S_FALSE, ZuDllCanUnloadNow());
  second->Release();
  EXPECT_EQ(S_OK, ZuDllCanUnloadNow());
}

// Each operation of the IProcessEnv view reaches its own query, with its arguments in their
// places, on the module's one engine.
TEST(PluginObject, ProcessEnvViewAnswersFromTheModuleEngine) {
  ScriptedSeam seam;
  constexpr uint32_t kParent = 0x7FFF0010, kChild = 0x7FFF0020;
  const uint64_t parentUid = UidAt(kParent, 10), childUid = UidAt(kChild, 20);
  CZuProcessEnvLibrary& engine = CZuProcessEnvLibrary::Instance();
  ASSERT_NO_FATAL_FAILURE(TrackInModuleEngine(seam, kParent, kChild, L"C:\\child.exe"));

  IProcessEnv* env = nullptr;
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)));

  wchar_t* json = nullptr;
  ASSERT_EQ(0, env->GetProcessChainJson(kChild, &json));
  EXPECT_NE(nullptr, wcsstr(json, std::to_wstring(static_cast<int32_t>(kParent)).c_str()));
  EXPECT_EQ(0, env->FreeResult(json));
  ASSERT_EQ(0, env->GetProcessChainJsonByUid(parentUid, &json));
  EXPECT_NE(nullptr, wcsstr(json, L"parent.exe"));
  EXPECT_EQ(nullptr, wcsstr(json, L"child.exe"));
  EXPECT_EQ(0, env->FreeResult(json));

  ProcessEntryList* list = nullptr;
  ASSERT_EQ(0, env->GetProcessChainList(kChild, &list));
  ASSERT_EQ(2u, list->Count);
  EXPECT_EQ(kChild, list->Entries[0].ProcessId);
  EXPECT_EQ(kParent, list->Entries[1].ProcessId);
  EXPECT_EQ(0u, list->Entries[0].ParentProcessUid);
  env->FreeResult(list);
  ASSERT_EQ(0, env->GetProcessChainListByUid(childUid, &list));
  ASSERT_EQ(2u, list->Count);
  EXPECT_EQ(parentUid, list->Entries[0].ParentProcessUid);
  env->FreeResult(list);

  uint64_t uid = 0;
  EXPECT_EQ(0, env->FindProcessUid(kChild, kParent, &uid));
  EXPECT_EQ(childUid, uid);
  EXPECT_EQ(1, env->FindProcessUid(kParent, kChild, &uid));
  EXPECT_EQ(0, env->CalcProcessUid(kChild, &uid));
  EXPECT_EQ(childUid, uid);

  std::unique_ptr<ProcessDetail> detail(new ProcessDetail());
  ASSERT_EQ(0, env->GetProcessDetail(kChild, detail.get()));
  EXPECT_STREQ(L"C:\\child.exe", detail->ProcessPath);
  ASSERT_EQ(0, env->GetProcessDetailByUid(parentUid, detail.get()));
  EXPECT_STREQ(L"C:\\parent.exe", detail->ProcessPath);
  ASSERT_EQ(0, env->GetProcessDetailAtTime(kChild, ScriptedSeam::Ft(25), detail.get()));
  EXPECT_STREQ(L"C:\\child.exe", detail->ProcessPath);
  EXPECT_EQ(1, env->GetProcessDetailAtTime(kChild, ScriptedSeam::Ft(15), detail.get()));

  // The records stay in the module's engine: mark them exited, so no other test meets them live.
  engine.SetUnlive(kChild, kParent);
  engine.SetUnlive(kParent, 4);
  EXPECT_EQ(0u, env->Release());
}

// Runs call with every allocation of this thread failing from the first (when `starved`, which
// then is to leave nothing allocated); whether any did fail.
template <typename F>
bool Starving(bool starved, F&& call) {
  const long held = HeldAllocations();
  bool failed = false;
  {
    FailingAllocation failing(starved ? 1 : 0, /*persistent=*/true);
    call();
    failing.Disarm();
    failed = failing.Failed();
  }
  if (starved) {
    EXPECT_EQ(held, HeldAllocations());
  }
  return failed;
}

std::string Narrow(const wchar_t* text) {
  std::string out;
  for (; *text; ++text) out += static_cast<char>(*text);
  return out;
}

// A chain operation through the view, starved or not: 1 and whether the block pointer was
// cleared, or 0 and the block rendered, which then goes back to the module.
template <typename Block, typename Call, typename Render>
std::string ChainAnswer(IProcessEnv* env, bool starved, bool& failed, Call&& call, Render&& render) {
  Block* block = static_cast<Block*>(kUntouched);
  int32_t r = -1;
  failed = Starving(starved, [&] { r = call(&block); });
  if (r != 0) return std::to_string(r) + (block ? " block" : " null");
  const std::string text = "0" + render(*block);
  env->FreeResult(block);
  return text;
}

// With every allocation failing, each operation of the IProcessEnv view answers as the host is
// promised: 1 with a null block or with the detail or key untouched; or, when it needed no
// memory, what it answers undisturbed. The child's path is longer than what a query keeps
// between calls, so every query that copies it needs memory anew. FreeResult still frees.
// Nothing stays allocated, and the undisturbed answer comes afterwards.
TEST(PluginObject, ProcessEnvViewWithEveryAllocationFailing) {
  ScriptedSeam seam;
  constexpr uint32_t kParent = 0x7FFF0030, kChild = 0x7FFF0040;
  const uint64_t childUid = UidAt(kChild, 20);
  const std::wstring longPath = L"C:\\" + std::wstring((size_t{1} << 20) + 16, L'x') + L".exe";
  ASSERT_NO_FATAL_FAILURE(TrackInModuleEngine(seam, kParent, kChild, longPath.c_str()));
  // The seam makes its counter of each kind of call on the first one: not while starved.
  uint32_t parent = 0;
  seam.QueryParentProcessId(kChild, &parent);
  seam.QueryProcessTimes(kChild);
  seam.SystemTimeNow();
  seam.CalendarSecondsNow();
  IProcessEnv* env = nullptr;
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)));

  // Each operation, starved or not, its answer as text, and whether an allocation failed.
  auto json = [&](bool byUid) {
    return [=](bool starved, bool& failed) {
      return ChainAnswer<wchar_t>(
          env, starved, failed,
          [&](wchar_t** b) { return byUid ? env->GetProcessChainJsonByUid(childUid, b) : env->GetProcessChainJson(kChild, b); },
          [](const wchar_t& text) { return " " + std::to_string(std::wcslen(&text)) + " units"; });
    };
  };
  auto list = [&](bool byUid) {
    return [=](bool starved, bool& failed) {
      return ChainAnswer<ProcessEntryList>(
          env, starved, failed,
          [&](ProcessEntryList** b) {
            return byUid ? env->GetProcessChainListByUid(childUid, b) : env->GetProcessChainList(kChild, b);
          },
          [](const ProcessEntryList& l) {
            std::string paths;
            for (uint32_t i = 0; i < l.Count; ++i) paths += " " + Narrow(l.Entries[i].ProcessPath);
            return paths;
          });
    };
  };
  using DetailCall = int32_t (*)(IProcessEnv*, ProcessDetail*);
  auto detail = [&](DetailCall call) {
    return [=](bool starved, bool& failed) {
      std::unique_ptr<ProcessDetail> d(new ProcessDetail);
      std::memset(d.get(), 0xCD, sizeof(ProcessDetail));
      const std::unique_ptr<ProcessDetail> untouched(new ProcessDetail(*d));
      int32_t r = -1;
      failed = Starving(starved, [&] { r = call(env, d.get()); });
      if (r != 0) return std::to_string(r) + (std::memcmp(d.get(), untouched.get(), sizeof(ProcessDetail)) ? " written" : " untouched");
      return "0 " + Narrow(d->ProcessPath);
    };
  };
  using KeyCall = int32_t (*)(IProcessEnv*, uint64_t*);
  auto key = [&](KeyCall call) {
    return [=](bool starved, bool& failed) {
      uint64_t uid = 77;
      int32_t r = -1;
      failed = Starving(starved, [&] { r = call(env, &uid); });
      if (r != 0) return std::to_string(r) + (uid == 77 ? " untouched" : " written");
      return "0 " + std::to_string(uid);
    };
  };
  struct Case {
    const char* name;
    std::function<std::string(bool starved, bool& failed)> run;
    const char* failure;
  };
  const Case cases[] = {
      {"GetProcessChainJson", json(false), "1 null"},
      {"GetProcessChainJsonByUid", json(true), "1 null"},
      {"GetProcessChainList", list(false), "1 null"},
      {"GetProcessChainListByUid", list(true), "1 null"},
      {"FindProcessUid", key([](IProcessEnv* e, uint64_t* u) { return e->FindProcessUid(kChild, kParent, u); }),
       "1 untouched"},
      {"CalcProcessUid", key([](IProcessEnv* e, uint64_t* u) { return e->CalcProcessUid(kChild, u); }),
       "1 untouched"},
      {"GetProcessDetail", detail([](IProcessEnv* e, ProcessDetail* d) { return e->GetProcessDetail(kChild, d); }),
       "1 untouched"},
      {"GetProcessDetailByUid",
       detail([](IProcessEnv* e, ProcessDetail* d) { return e->GetProcessDetailByUid(UidAt(kChild, 20), d); }),
       "1 untouched"},
      {"GetProcessDetailAtTime",
       detail([](IProcessEnv* e, ProcessDetail* d) { return e->GetProcessDetailAtTime(kChild, ScriptedSeam::Ft(25), d); }),
       "1 untouched"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool failed = false;
    const std::string starved = c.run(true, failed);
    bool again = false;
    const std::string undisturbed = c.run(false, again);
    ASSERT_EQ("0 ", undisturbed.substr(0, 2));
    EXPECT_EQ(failed ? std::string(c.failure) : undisturbed, starved);
  }

  // Freeing needs no memory: a block and null alike.
  wchar_t* block = nullptr;
  ASSERT_EQ(0, env->GetProcessChainJson(kChild, &block));
  int32_t freed = -1, freedNull = -1;
  Starving(true, [&] {
    freed = env->FreeResult(block);
    freedNull = env->FreeResult(nullptr);
  });
  EXPECT_EQ(0, freed);
  EXPECT_EQ(0, freedNull);

  // The records stay in the module's engine: mark them exited, so no other test meets them live.
  CZuProcessEnvLibrary::Instance().SetUnlive(kChild, kParent);
  CZuProcessEnvLibrary::Instance().SetUnlive(kParent, 4);
  EXPECT_EQ(0u, env->Release());
}

TEST(PluginObject, CountsHoldUnderManyThreads) {
  const LONG baseline = g_MainModule.GetLockCount();
  IPlugin* shared = nullptr;
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&shared)));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([shared] {
      for (int i = 0; i < 2000; ++i) {
        // A shared object's count and objects of the thread's own, created and released.
        shared->AddRef();
        IProcessEnv* env = nullptr;
        if (ZuDllGetInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)) == S_OK) env->Release();
        shared->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(baseline + 1, g_MainModule.GetLockCount());
  EXPECT_EQ(0u, shared->Release());
  EXPECT_EQ(baseline, g_MainModule.GetLockCount());
}

// The slots a host compiled from its own declarations calls, by number rather than through
// this module's header: IPlugin's Reserved is slot 5, IProcessEnv's FreeResult slot 5 and
// CalcProcessUid slot 9.
TEST(PluginObject, OperationsSitInTheirVtableSlots) {
  IPlugin* plugin = nullptr;
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IPlugin, reinterpret_cast<void**>(&plugin)));
  IProcessEnv* env = nullptr;
  ASSERT_EQ(S_OK, plugin->QueryInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)));
  using NoArgs = HRESULT(STDMETHODCALLTYPE*)(void*);
  using FreeResultFn = int32_t(STDMETHODCALLTYPE*)(void*, void*);
  using CalcUidFn = int32_t(STDMETHODCALLTYPE*)(void*, uint32_t, uint64_t*);
  using ReleaseFn = ULONG(STDMETHODCALLTYPE*)(void*);
  void** pluginSlots = *reinterpret_cast<void***>(plugin);
  void** envSlots = *reinterpret_cast<void***>(env);

  EXPECT_EQ(0, reinterpret_cast<NoArgs>(pluginSlots[5])(plugin));
  EXPECT_EQ(0, reinterpret_cast<FreeResultFn>(envSlots[5])(env, nullptr));
  EXPECT_EQ(1, reinterpret_cast<CalcUidFn>(envSlots[9])(env, ::GetCurrentProcessId(), nullptr));
  uint64_t bySlot = 0, byName = 0;
  EXPECT_EQ(0, reinterpret_cast<CalcUidFn>(envSlots[9])(env, ::GetCurrentProcessId(), &bySlot));
  EXPECT_EQ(0, env->CalcProcessUid(::GetCurrentProcessId(), &byName));
  EXPECT_NE(0u, bySlot);
  EXPECT_EQ(byName, bySlot);
  EXPECT_EQ(1u, reinterpret_cast<ReleaseFn>(envSlots[2])(env));
  EXPECT_EQ(0u, reinterpret_cast<ReleaseFn>(pluginSlots[2])(plugin));
}

TEST(PluginObject, RegistrationDoesNothing) {
  EXPECT_EQ(S_OK, ZuDllRegisterServer());
}

}  // namespace
