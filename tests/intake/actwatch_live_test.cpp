// The monitor stand-in's live source, seen through a callback of the test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/idle_child.h"
#include "intake_fixture.h"
#include "siblings/sibling_interfaces.h"
#include "support/handles.h"

namespace {

// An owned copy of one record. The texts are copied into strings during the callback, so nothing
// here points into the monitor's record afterwards.
struct Seen {
  uint32_t code;
  uint32_t pid;
  uint32_t ppid;
  std::wstring path;
  std::wstring commandLine;
  std::wstring workDirectory;
  uint64_t uid;
};

// Guards g_seen, which the callback fills and the test thread searches. Entries are not removed
// between the two rounds, so lookups go by code and process id.
std::mutex g_m;
std::condition_variable g_cv;
std::vector<Seen> g_seen;

int32_t __stdcall Collect(const ActionRecord* r) {
  std::lock_guard<std::mutex> g(g_m);
  g_seen.push_back(Seen{r->ActionCode, r->ProcessId, r->ParentProcessId, ActionImagePath(*r), ActionCommandLine(*r),
                        ActionWorkDirectory(*r), r->ProcessUid});
  g_cv.notify_all();
  return 2;
}

// The predicate runs before the first sleep, so a record that arrived before this call is found
// too. Returns false after 10 seconds and then leaves out untouched.
bool AwaitSeen(uint32_t code, uint32_t pid, Seen& out) {
  std::unique_lock<std::mutex> lk(g_m);
  return g_cv.wait_for(lk, std::chrono::seconds(10), [&] {
    for (const Seen& s : g_seen)
      if (s.code == code && s.pid == pid) {
        out = s;
        return true;
      }
    return false;
  });
}

// Windows paths may differ in case between sources, so both sides are compared in lower case.
std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
  return s;
}

template <typename Fn>
Fn Export(HMODULE m, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(m, name)));
}

// A process started the moment the registration (or the switch that turns the source on)
// has returned is reported: the source's first snapshot is taken inside that call.
TEST(ActwatchLive, ReportsAChildsStartWithItsTextsAndKeyAndThenItsExit) {
  ASSERT_TRUE(Actwatch::Get().Loaded());
  HMODULE m = ::GetModuleHandleW(Actwatch::Get().Path().c_str());
  ASSERT_NE(m, nullptr);
  auto setLive = Export<ActwatchSetLiveSourceFn>(m, "ActwatchSetLiveSource");
  auto getInterface = Export<DllGetInterfaceFn>(m, "DllGetInterface");
  ASSERT_TRUE(setLive && getInterface);

  for (bool switchedOnLast : {false, true}) {
    SCOPED_TRACE(switchedOnLast ? "source switched on after the registration" : "registered with the source on");
    IRegisterActionCallback* monitor = nullptr;
    ASSERT_GE(getInterface(IID_IRegisterActionCallback, reinterpret_cast<void**>(&monitor)), 0);
    if (!switchedOnLast) setLive(1);
    monitor->RegisterActionCallback(Collect, kActionProcessStart);
    monitor->RegisterActionCallback(Collect, kActionProcessExit);
    if (switchedOnLast) setLive(1);

    wchar_t windows[MAX_PATH] = {};
    ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    IdleChild child;
    ASSERT_TRUE(child.Start(L"seen by the live source", DETACHED_PROCESS, windows));
    FILETIME creation{}, exit{}, kernel{}, user{};
    ASSERT_TRUE(::GetProcessTimes(child.handle(), &creation, &exit, &kernel, &user));
    const uint64_t created = (uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
    const DWORD pid = child.pid();

    Seen start;
    const bool started = AwaitSeen(kActionProcessStart, pid, start);
    child.End();
    Seen ended;
    const bool exited = AwaitSeen(kActionProcessExit, pid, ended);
    setLive(0);
    monitor->UnregisterActionCallback(Collect, kActionProcessStart);
    monitor->UnregisterActionCallback(Collect, kActionProcessExit);
    monitor->Release();

    ASSERT_TRUE(started);
    EXPECT_EQ(start.ppid, ::GetCurrentProcessId());
    EXPECT_EQ(Lower(start.path), Lower(IdleChild::Path()));
    EXPECT_EQ(start.commandLine, child.commandLine());
    const std::wstring directory = Lower(start.workDirectory);
    EXPECT_EQ(directory.rfind(Lower(windows), 0), 0u) << std::string(directory.begin(), directory.end());
    EXPECT_EQ(start.uid, uint64_t{pid} ^ created);
    ASSERT_TRUE(exited);
    EXPECT_EQ(ended.ppid, ::GetCurrentProcessId());
  }
}

}  // namespace
