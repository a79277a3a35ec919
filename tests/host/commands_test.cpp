// The commands against a scripted module and a scripted system.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include "host/commands.h"
#include "host/time_arg.h"

using namespace procenv;

namespace {

struct Record {
  uint32_t pid;
  uint64_t uid;
  uint32_t ppid;
  std::wstring path;
  bool live = true;
};

// A module that answers from a few records. Results are counted, and every block it hands out
// must come back through FreeResult.
class FakeEnv : public IProcessEnv {
 public:
  std::vector<Record> records;        // the tracked records; chains follow ppid to live or kept parents
  std::map<uint32_t, uint64_t> keys;  // CalcProcessUid answers
  int missesBeforeAnswer = 0;         // lookups answer 1 this many times first
  int calls = 0;
  int outstanding = 0;
  uint64_t lastTime = 0;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count never changes because the test fixture owns this object; Release destroys nothing.
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  int32_t STDMETHODCALLTYPE GetProcessChainJson(uint32_t pid, wchar_t** json) override {
    auto chain = ChainFrom(Live(pid));
    if (chain.empty() || Miss()) return *json = nullptr, 1;
    std::wstring text = L"[\n";
    for (const auto* r : chain) text += L"   {\"ProcessId\" : " + std::to_wstring(r->pid) + L"}\n";
    text += L"]\n";
    auto* block = static_cast<wchar_t*>(std::calloc(text.size() + 4, sizeof(wchar_t)));
    std::memcpy(block, text.data(), text.size() * sizeof(wchar_t));
    ++outstanding;
    *json = block;
    return 0;
  }
  int32_t STDMETHODCALLTYPE GetProcessChainList(uint32_t pid, ProcessEntryList** list) override {
    return MakeList(Live(pid), false, list);
  }
  int32_t STDMETHODCALLTYPE FreeResult(void* block) override {
    if (block) --outstanding;
    std::free(block);
    return 0;
  }
  int32_t STDMETHODCALLTYPE GetProcessChainJsonByUid(uint64_t, wchar_t** json) override { return *json = nullptr, 1; }
  int32_t STDMETHODCALLTYPE GetProcessChainListByUid(uint64_t uid, ProcessEntryList** list) override {
    return MakeList(ByUid(uid), true, list);
  }
  int32_t STDMETHODCALLTYPE FindProcessUid(uint32_t pid, uint32_t ppid, uint64_t* uid) override {
    for (const auto& r : records)
      if (r.live && r.pid == pid && (r.ppid == ppid || r.ppid == 0xFFFFFFFF) && !Miss()) return *uid = r.uid, 0;
    return 1;
  }
  int32_t STDMETHODCALLTYPE CalcProcessUid(uint32_t pid, uint64_t* uid) override {
    auto it = keys.find(pid);
    *uid = it == keys.end() ? 0xABCDEF00u + pid : it->second;
    return 0;
  }
  int32_t STDMETHODCALLTYPE GetProcessDetail(uint32_t pid, ProcessDetail* d) override { return Fill(Live(pid), d); }
  int32_t STDMETHODCALLTYPE GetProcessDetailByUid(uint64_t uid, ProcessDetail* d) override {
    return Fill(ByUid(uid), d);
  }
  int32_t STDMETHODCALLTYPE GetProcessDetailAtTime(uint32_t pid, uint64_t time, ProcessDetail* d) override {
    lastTime = time;
    for (const auto& r : records)
      if (r.pid == pid && !r.live) return Fill(&r, d);
    return 1;
  }

 private:
  bool Miss() {
    ++calls;
    if (missesBeforeAnswer > 0) {
      --missesBeforeAnswer;
      return true;
    }
    return false;
  }
  const Record* Live(uint32_t pid) const {
    for (const auto& r : records)
      if (r.live && r.pid == pid) return &r;
    return nullptr;
  }
  const Record* ByUid(uint64_t uid) const {
    for (const auto& r : records)
      if (r.uid == uid) return &r;
    return nullptr;
  }
  std::vector<const Record*> ChainFrom(const Record* r) const {
    std::vector<const Record*> out;
    while (r && out.size() < records.size()) {
      out.push_back(r);
      const Record* parent = nullptr;
      for (const auto& p : records)
        if (p.pid == r->ppid) parent = &p;
      r = parent;
    }
    return out;
  }
  int32_t MakeList(const Record* start, bool withParentUid, ProcessEntryList** list) {
    auto chain = ChainFrom(start);
    if (chain.empty() || Miss()) return *list = nullptr, 1;
    auto* l = static_cast<ProcessEntryList*>(std::calloc(1, 8 + chain.size() * sizeof(ProcessEntry)));
    l->Count = static_cast<uint32_t>(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
      ProcessEntry& e = l->Entries[i];
      e.ProcessId = chain[i]->pid;
      e.ProcessUid = chain[i]->uid;
      e.ParentProcessId = chain[i]->ppid;
      if (withParentUid && i + 1 < chain.size()) e.ParentProcessUid = chain[i + 1]->uid;
      wcsncpy(e.ProcessPath, chain[i]->path.c_str(), 1023);
    }
    ++outstanding;
    *list = l;
    return 0;
  }
  int32_t Fill(const Record* r, ProcessDetail* d) {
    if (!r || Miss()) return 1;
    d->ProcessId = r->pid;
    d->ProcessUid = r->uid;
    d->ParentProcessId = r->ppid;
    wcsncpy(d->ProcessPath, r->path.c_str(), 1023);
    return 0;
  }
};

class FakeSystem : public HostSystem {
 public:
  std::deque<std::vector<SystemProcess>> snapshots;  // one per ListProcesses; the last one repeats
  uint64_t nowMs = 1000;
  // LocalToUtc subtracts it and LocalTimeText adds it. At one hour ahead, local 08:30 is asked as
  // 07:30 UTC, and an exit at 08:00 UTC is shown as 09:00.
  int64_t localBiasUnits = 0;  // local = utc + bias
  bool refuseLocal = false;
  // Runs after the clock has moved and receives the new time, which lets a test change the
  // module's answers in the middle of a watch.
  std::function<void(uint64_t)> onSleep;

  bool ListProcesses(std::vector<SystemProcess>& out) override {
    if (snapshots.empty()) return false;
    out = snapshots.front();
    if (snapshots.size() > 1) snapshots.pop_front();
    return true;
  }
  std::optional<uint64_t> LocalToUtc(uint64_t local) override {
    if (refuseLocal) return std::nullopt;
    return local - static_cast<uint64_t>(localBiasUnits);
  }
  uint64_t MonotonicMs() override { return nowMs; }
  void SleepMs(uint32_t ms) override {
    nowMs += ms;
    if (onSleep) onSleep(nowMs);
  }
  bool StopRequested() override { return false; }
  std::wstring ClockText() override { return L"12:00:00"; }
};

class FakeConsole : public Console {
 public:
  std::wstring out, err;
  void Out(const std::wstring& t) override { out += t; }
  void Err(const std::wstring& t) override { err += t; }
};

Invocation Parse(const std::wstring& line) {
  ParseOutcome o = ParseArguments(SplitLine(line));
  EXPECT_TRUE(o.invocation) << std::string(o.error.begin(), o.error.end());
  return o.invocation.value_or(Invocation{});
}

class ProcenvCommands : public testing::Test {
 protected:
  void SetUp() override {
    env.records = {
        {30, 3030, 20, L"C:\\worker.exe"},
        {20, 2020, 10, L"C:\\gone.exe", /*live=*/false},
        {10, 1010, 0xFFFFFFFF, L"C:\\shell.exe"},
    };
  }
  void TearDown() override { EXPECT_EQ(env.outstanding, 0) << "a result block was not given back"; }

  int Run(const std::wstring& line) { return RunCommand(Parse(line), env, sys, con); }

  FakeEnv env;
  FakeSystem sys;
  FakeConsole con;
};

TEST_F(ProcenvCommands, ChainPrintsTheModulesJsonAsItIs) {
  EXPECT_EQ(Run(L"chain 30"), kExitOk);
  EXPECT_EQ(con.out, L"[\n   {\"ProcessId\" : 30}\n   {\"ProcessId\" : 20}\n   {\"ProcessId\" : 10}\n]\n");
  EXPECT_EQ(con.err, L"");
}

TEST_F(ProcenvCommands, LookupsThatFindNothingExitWithOneAndSaySo) {
  struct Case {
    const wchar_t* line;
    const wchar_t* says;
  };
  const Case cases[] = {
      {L"chain 99", L"does not track a live process 99"},
      {L"chain 20", L"does not track a live process 20"},  // kept, but exited
      {L"list 99", L"does not track a live process 99"},
      {L"list --uid 5", L"does not track process key 5"},
      {L"detail 99", L"does not track a live process 99"},
      {L"detail --uid 5", L"does not track process key 5"},
      {L"detail 99 --at 100", L"a process that held id 99 at FILETIME 100"},
      {L"find 30 11", L"a live process 30 with parent 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.line, c.line + wcslen(c.line)));
    con.out.clear();
    con.err.clear();
    EXPECT_EQ(Run(c.line), kExitNotFound);
    EXPECT_EQ(con.out, L"");
    EXPECT_NE(con.err.find(c.says), std::wstring::npos) << std::string(con.err.begin(), con.err.end());
  }
}

TEST_F(ProcenvCommands, ListByUidShowsTheStoredParentKeys) {
  EXPECT_EQ(Run(L"list --uid 3030"), kExitOk);
  EXPECT_NE(con.out.find(L"3030       20        2020  C:\\worker.exe"), std::wstring::npos)
      << std::string(con.out.begin(), con.out.end());
  EXPECT_NE(con.out.find(L"C:\\gone.exe"), std::wstring::npos);
}

TEST_F(ProcenvCommands, DetailAtLocalTimeAsksWithTheUtcFileTime) {
  sys.localBiasUnits = 36000000000;  // one hour ahead of UTC
  EXPECT_EQ(Run(L"detail 20 --at 2024-03-05 07:08:09"), kExitOk);
  CalendarTime utc{2024, 3, 5, 6, 8, 9};
  EXPECT_EQ(env.lastTime, CalendarToFileTimeUnits(utc));
  EXPECT_NE(con.out.find(L"ProcessPath               C:\\gone.exe\n"), std::wstring::npos)
      << std::string(con.out.begin(), con.out.end());

  EXPECT_EQ(Run(L"detail 20 --at 0x10"), kExitOk);
  EXPECT_EQ(env.lastTime, 16u);  // a FILETIME number goes as it is

  sys.refuseLocal = true;
  con.err.clear();
  EXPECT_EQ(Run(L"detail 20 --at 2024-03-05 07:08:09"), kExitFailure);
  EXPECT_NE(con.err.find(L"cannot convert 2024-03-05 07:08:09"), std::wstring::npos);
}

TEST_F(ProcenvCommands, WaitAsksAgainUntilTheModuleHasTheProcess) {
  env.missesBeforeAnswer = 5;  // the monitor's report arrives after a while
  EXPECT_EQ(Run(L"find 30 20 --wait 2"), kExitOk);
  EXPECT_EQ(con.out, L"3030\n");
  EXPECT_EQ(env.calls, 6);
  EXPECT_EQ(sys.nowMs, 1500u);

  // Without --wait one answer is final; with it, the time limit is.
  env.missesBeforeAnswer = 1000;
  env.calls = 0;
  EXPECT_EQ(Run(L"detail 30"), kExitNotFound);
  EXPECT_EQ(env.calls, 1);
  env.calls = 0;
  sys.nowMs = 0;
  EXPECT_EQ(Run(L"chain 30 --wait 1"), kExitNotFound);
  EXPECT_EQ(env.calls, 11);  // at 0, 100, ..., 1000 ms
}

TEST_F(ProcenvCommands, UidComesFromTheModulesComputation) {
  env.keys[4] = ~0ull - 4;
  EXPECT_EQ(Run(L"uid 4"), kExitOk);
  EXPECT_EQ(con.out, L"18446744073709551611\n");
}

TEST_F(ProcenvCommands, TreeMarksTheExitedAncestor) {
  env.keys = {{30, 3030}, {10, 1010}};
  sys.snapshots = {{{10, L"shell.exe"}, {30, L"worker.exe"}, {44, L"stranger.exe"}}};
  EXPECT_EQ(Run(L"tree"), kExitOk);
  EXPECT_EQ(con.out,
            L"PID   UID  PROCESS\n"
            L" 10  1010  C:\\shell.exe\n"
            L" 20  2020  \\_ [exited] C:\\gone.exe\n"
            L" 30  3030     \\_ C:\\worker.exe\n"
            L" 44     -  [not tracked] stranger.exe\n");

  sys.snapshots.clear();
  con.err.clear();
  EXPECT_EQ(Run(L"tree"), kExitFailure);
  EXPECT_NE(con.err.find(L"does not list its processes"), std::wstring::npos);
}

TEST_F(ProcenvCommands, WatchPrintsEachNewProcessOnceWithItsChain) {
  env.keys = {{30, 3030}, {10, 1010}, {40, 4040}, {50, 5050}, {80, 8080}};
  env.records.push_back({40, 4040, 30, L"C:\\new.exe"});
  env.records.push_back({80, 8080, 30, L""});  // reported before its image path could be read
  const std::vector<SystemProcess> before = {{10, L"shell.exe"}, {30, L"worker.exe"}};
  std::vector<SystemProcess> after = before;
  after.push_back({40, L"new.exe"});
  after.push_back({50, L"unreported.exe"});  // the module never hears of it
  after.push_back({80, L"half.exe"});
  sys.snapshots = {before, before, after};
  EXPECT_EQ(Run(L"watch 5"), kExitOk);
  const std::wstring& out = con.out;
  EXPECT_EQ(out.rfind(L"watching for new processes for 5 s\n", 0), 0u);
  const size_t first = out.find(L"12:00:00  new process 40  C:\\new.exe\n");
  ASSERT_NE(first, std::wstring::npos) << std::string(out.begin(), out.end());
  EXPECT_EQ(out.find(L"new process 40", first + 30), std::wstring::npos) << "reported twice";
  EXPECT_NE(out.find(L"    40  4040       30  C:\\new.exe"), std::wstring::npos);
  EXPECT_NE(out.find(L"    30  3030       20  C:\\worker.exe"), std::wstring::npos);
  EXPECT_NE(out.find(L"new process 50  unreported.exe  (not reported by the monitor within 3 s)"),
            std::wstring::npos);
  EXPECT_EQ(out.find(L"new process 30"), std::wstring::npos) << "a process running before the watch";
  EXPECT_NE(out.find(L"new process 80  half.exe\n"), std::wstring::npos) << "the system's name where the module has no path";
  EXPECT_GE(sys.nowMs, 6000u);
}

TEST_F(ProcenvCommands, WatchTakesAClockMadeKeyOfAKnownIdForTheSameProcess) {
  // Process 60 cannot be opened: the module's key for it is made from the clock and changes
  // every second. That is no new process; a new id with such a key is.
  uint64_t second = 0x6B2A9000;
  sys.onSleep = [&](uint64_t now) {
    second = 0x6B2A9000 + now / 1000;
    env.keys[60] = ((second << 32) | second) ^ 60;
    env.keys[70] = ((second << 32) | second) ^ 70;
  };
  sys.onSleep(0);
  env.keys[10] = 1010;
  const std::vector<SystemProcess> before = {{10, L"shell.exe"}, {60, L"locked.exe"}};
  std::vector<SystemProcess> after = before;
  after.push_back({70, L"new-locked.exe"});
  sys.snapshots = {before, before, before, after};
  EXPECT_EQ(Run(L"watch 5"), kExitOk);
  EXPECT_EQ(con.out.find(L"new process 60"), std::wstring::npos) << std::string(con.out.begin(), con.out.end());
  const size_t first = con.out.find(L"new process 70  new-locked.exe");
  ASSERT_NE(first, std::wstring::npos) << std::string(con.out.begin(), con.out.end());
  EXPECT_EQ(con.out.find(L"new process 70", first + 20), std::wstring::npos) << "reported again as its key ticked";
}

TEST_F(ProcenvCommands, ShellAnswersEveryLineFromTheSameModule) {
  std::deque<std::wstring> input = {L"uid 10", L"", L"chain", L"chain 30 --module x.dll",
                                    L"detail 99", L"help find", L"exit", L"uid 10"};
  auto read = [&](std::wstring& line) {
    if (input.empty()) return false;
    line = input.front();
    input.pop_front();
    return true;
  };
  env.keys[10] = 1010;
  EXPECT_EQ(RunShell(read, env, sys, con), kExitOk);
  EXPECT_EQ(input.size(), 1u) << "exit ends the shell";
  EXPECT_EQ(con.out.rfind(L"1010\nprocenv: end 0\nprocenv: end 2\nprocenv: end 2\nprocenv: end 1\nusage: procenv find",
                          0),
            0u)
      << std::string(con.out.begin(), con.out.end());
  EXPECT_NE(con.err.find(L"procenv chain: expected one process id\nusage: procenv chain PID\n"), std::wstring::npos)
      << std::string(con.err.begin(), con.err.end());
  EXPECT_NE(con.err.find(L"when the shell starts"), std::wstring::npos);
  EXPECT_EQ(con.out.substr(con.out.size() - 15), L"procenv: end 0\n");
}

}  // namespace
