#include "siblings/interface_loader.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/stage_paths.h"
#include "support/handles.h"

namespace {

// Takes no reference on the module, so it cannot disturb the checks on what is still loaded. -1
// stands for a module or export that is not there.
LONG Counter(const std::wstring& path, const char* name) {
  HMODULE m = ::GetModuleHandleW(path.c_str());
  if (!m) return -1;
  auto fn = reinterpret_cast<LONG(__stdcall*)()>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
  return fn ? fn() : -1;
}

// True while anyone in the process holds a reference, not just the object under test.
bool IsLoaded(const std::wstring& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

TEST(ModuleRelativePath, ResolvesAgainstTheModuleFolder) {
  struct Case {
    const wchar_t* module;
    const wchar_t* name;
    const wchar_t* expected;
  };
  // The module path is cut after its last backslash and the name appended:
  // C:\P\Q\VexProcessEnv.dll with sub\Digestor.dll gives C:\P\Q\sub\Digestor.dll. In a drive's
  // root that backslash is kept. Names with a drive or a server share are taken as they are.
  const Case cases[] = {
      {L"C:\\P\\VexProcessEnv.dll", L"CertProbe.dll", L"C:\\P\\CertProbe.dll"},
      {L"C:\\P\\VexProcessEnv.dll", L"D:\\Other\\outbox.dll", L"D:\\Other\\outbox.dll"},
      {L"C:\\P\\VexProcessEnv.dll", L"\\\\server\\share\\Taskrun.dll", L"\\\\server\\share\\Taskrun.dll"},
      {L"C:\\VexProcessEnv.dll", L"CertProbe.dll", L"C:\\CertProbe.dll"},
      {L"C:\\P\\Q\\VexProcessEnv.dll", L"sub\\Digestor.dll", L"C:\\P\\Q\\sub\\Digestor.dll"},
      {L"", L"CertProbe.dll", L""},  // own path unreadable
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.module << " + " << c.name);
    EXPECT_EQ(ModuleRelativePathFrom(c.module, c.name), c.expected);
  }
  // A result that would not fit the 260-character path buffer is no path at all.
  EXPECT_EQ(ModuleRelativePathFrom(L"C:\\P\\VexProcessEnv.dll", std::wstring(300, L'a')), L"");
}

TEST(ModuleRelativePath, UsesThisModulesOwnFile) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);  // vexcore is linked into this program
  std::wstring folder(self);
  folder.resize(folder.rfind(L'\\'));
  EXPECT_EQ(ModuleRelativePath(L"CertProbe.dll"), folder + L"\\CertProbe.dll");
  EXPECT_EQ(ModuleRelativePath(L"C:\\elsewhere\\CertProbe.dll"), L"C:\\elsewhere\\CertProbe.dll");
}

TEST(ServiceSlot, LoadsOnceAndAnswersAtOnceAfterwards) {
  const std::wstring path = StagePath(L"CertProbe.dll");
  ServiceSlot slot;
  ASSERT_EQ(slot.LoadInterface(path), 1);
  EXPECT_NE(slot.Interface(), nullptr);
  EXPECT_EQ(slot.Module(), ::GetModuleHandleW(path.c_str()));
  // Read after the first load, because earlier tests in this process may have queried the same
  // module.
  const LONG queries = Counter(path, "StandinQueryCount");
  EXPECT_EQ(slot.LoadInterface(path), 1);
  EXPECT_EQ(slot.LoadInterface(L"Z:\\nowhere\\CertProbe.dll"), 1) << "a loaded slot loads nothing";
  EXPECT_EQ(Counter(path, "StandinQueryCount"), queries);
}

TEST(ServiceSlot, FailedLoadsLeaveTheSlotEmptyAndFreeTheModule) {
  struct Case {
    const wchar_t* variant;
    bool exportCalled;
  };
  const Case cases[] = {
      {L"variants\\certprobe-no-export\\CertProbe.dll", false},
      {L"variants\\certprobe-null-interface\\CertProbe.dll", true},
      {L"variants\\certprobe-zero-result\\CertProbe.dll", true},
      {L"variants\\certprobe-query-fault\\CertProbe.dll", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    const std::wstring path = StagePath(c.variant);
    // Keep our own reference to read the call counter across the slot's load and free.
    ModuleReference watch(::LoadLibraryW(path.c_str()));
    ASSERT_TRUE(watch);
    const LONG before = Counter(path, "StandinQueryCount");
    ServiceSlot slot;
    EXPECT_EQ(slot.LoadInterface(path), 0);
    EXPECT_EQ(slot.Interface(), nullptr);
    EXPECT_EQ(slot.Module(), nullptr);
    EXPECT_FALSE(slot.IsLoaded());
    EXPECT_EQ(Counter(path, "StandinQueryCount") - before, c.exportCalled ? 1 : 0);
    // The next load tries again from the start.
    EXPECT_EQ(slot.LoadInterface(path), 0);
    EXPECT_EQ(Counter(path, "StandinQueryCount") - before, c.exportCalled ? 2 : 0);
    watch.reset();
    EXPECT_FALSE(IsLoaded(path)) << "the slot kept a reference on a failed sibling";
  }
  ServiceSlot missing;
  EXPECT_EQ(missing.LoadInterface(StagePath(L"variants\\no-such-folder\\CertProbe.dll")), 0);
  EXPECT_EQ(missing.Interface(), nullptr);
}

TEST(ServiceSlot, ConcurrentFirstLoadsCallTheSiblingOnce) {
  const std::wstring path = StagePath(L"CertProbe.dll");
  // If the sibling is not loaded yet, Counter would give -1 and a single query would look like 1 -
  // (-1) = 2. Its count then starts at 0.
  const LONG before = ::GetModuleHandleW(path.c_str()) ? Counter(path, "StandinQueryCount") : 0;
  ServiceSlot slot;
  constexpr int kThreads = 8;
  // Each thread spins until all eight have arrived, so that their first loads overlap.
  std::atomic<int> ready{0};
  // Every thread writes only its own element, so no lock is needed. The -1 marks a thread that
  // stored no result.
  std::vector<int> results(kThreads, -1);
  std::vector<void*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (ready < kThreads) std::this_thread::yield();
      results[i] = slot.LoadInterface(path);
      // Whoever sees the slot loaded sees it whole.
      seen[i] = slot.IsLoaded() && slot.Module() ? slot.Interface() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 1);
    // A null here would mean that a thread was told the load had succeeded while the slot still
    // lacked its module or interface.
    EXPECT_EQ(seen[i], slot.Interface());
  }
  // One query for eight callers: the others waited for the first load or found it done.
  EXPECT_EQ(Counter(path, "StandinQueryCount") - before, 1);
}

TEST(InterfaceHolder, LoadsTheInterfaceForItsIdentifier) {
  const std::wstring path = StagePath(L"outbox.dll");
  InterfaceHolder holder(IID_OutboxService);
  ASSERT_EQ(holder.LoadInterface(path), S_OK);
  ASSERT_NE(holder.Get(), nullptr);
  EXPECT_EQ(holder.exports_.module_, ::GetModuleHandleW(path.c_str()));
  EXPECT_NE(holder.exports_.DllGetInterface_, nullptr);
  EXPECT_NE(holder.exports_.DllCanUnloadNow_, nullptr);
  EXPECT_EQ(holder.exports_.DllRegisterServer_, nullptr);  // the stand-in has none

  const LONG released = Counter(path, "StandinReleaseCount");
  holder.ReleaseInterface();
  // The first release empties the holder, so the second must not reach the sibling; a double
  // release would show as a difference of 2.
  holder.ReleaseInterface();
  EXPECT_EQ(holder.Get(), nullptr);
  EXPECT_EQ(Counter(path, "StandinReleaseCount") - released, 1);

  InterfaceHolder empty(IID_OutboxService);
  empty.ReleaseInterface();
  // Still 1 from the release above: an empty holder has nothing to give back.
  EXPECT_EQ(Counter(path, "StandinReleaseCount") - released, 1);

  // Asked for another identifier, the sibling refuses and stays loaded.
  InterfaceHolder wrong(IID_TaskrunService);
  // This refusal comes from the sibling's entry point, not from a failed load, which gives the
  // same code in the next test.
  EXPECT_EQ(wrong.LoadInterface(path), E_NOINTERFACE);
  EXPECT_EQ(wrong.Get(), nullptr);
  EXPECT_TRUE(IsLoaded(path));
}

TEST(InterfaceHolder, FailuresByKind) {
  struct Case {
    const wchar_t* file;
    HRESULT expected;
    bool staysLoaded;
  };
  // E_NOINTERFACE covers both a missing file and a missing export, and nothing stays loaded then.
  // Once the entry point has been called the module is kept, whether it returned an error of its
  // own, which is passed on unchanged, or faulted.
  const Case cases[] = {
      {L"variants\\no-such-folder\\outbox.dll", E_NOINTERFACE, false},
      {L"variants\\outbox-no-export\\outbox.dll", E_NOINTERFACE, false},
      {L"variants\\outbox-refuses\\outbox.dll", E_ACCESSDENIED, true},
      // A fault inside the entry point is contained; the stray pointer it wrote is not kept.
      {L"variants\\outbox-faults\\outbox.dll", E_UNEXPECTED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::wstring path = StagePath(c.file);
    InterfaceHolder holder(IID_OutboxService);
    EXPECT_EQ(holder.LoadInterface(path), c.expected);
    EXPECT_EQ(holder.Get(), nullptr);
    // Each variant sits in a folder of its own and so counts as a separate module; the outbox.dll
    // loaded by other tests does not affect the answer.
    EXPECT_EQ(IsLoaded(path), c.staysLoaded);
    // With the module freed, an entry point left in exports_ would point into unmapped code.
    if (!c.staysLoaded) {
      EXPECT_EQ(holder.exports_.module_, nullptr);
      EXPECT_EQ(holder.exports_.DllGetInterface_, nullptr);
    }
  }
}

TEST(ModuleExports, RelativeNameThatIsNowhereFails) {
  ModuleExports exports;
  // LoadModule reports failure as 0, where the holder's LoadInterface returns an HRESULT whose 0
  // means success.
  EXPECT_EQ(exports.LoadModule(L"no-such-sibling.dll"), 0);
  EXPECT_EQ(exports.module_, nullptr);
}

}  // namespace
