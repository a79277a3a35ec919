// The commands against a scripted module and a scripted system.
#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "procenv/commands.h"
#include "procenv/time_arg.h"
#include "text_lines.h"

using namespace procenv;

namespace {

constexpr uint64_t kSecond = 10000000;
const uint64_t kNow = CalendarToFileTimeUnits({2024, 3, 5, 12, 0, 0});

struct Record {
  uint32_t pid;
  uint32_t ppid;
  std::wstring path;
  uint64_t created;
  uint64_t exited = 0;  // 0: live
  uint64_t key = 0;     // a key not made of the creation time, where set
  uint64_t uid() const { return key ? key : created ^ pid; }
  bool live() const { return exited == 0; }
};

std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// A module that answers from a few records the way the module picks them. Every block it hands
// out must come back through FreeResult.
class FakeEnv : public IProcessEnv {
 public:
  std::vector<Record> records;        // newest first, as the module walks its list
  std::map<uint32_t, uint64_t> keys;  // CalcProcessUid answers; live records' keys otherwise
  int missesBeforeAnswer = 0;         // lookups answer 1 this many times first
  int calls = 0;
  int outstanding = 0;
  std::vector<uint64_t> times;  // every time asked with, in order

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  int32_t STDMETHODCALLTYPE GetProcessChainJson(uint32_t pid, wchar_t** json) override {
    return MakeJson(Live(pid), json);
  }
  int32_t STDMETHODCALLTYPE GetProcessChainList(uint32_t pid, ProcessEntryList** list) override {
    return MakeList(Live(pid), false, list);
  }
  int32_t STDMETHODCALLTYPE FreeResult(void* block) override {
    if (block) --outstanding;
    std::free(block);
    return 0;
  }
  int32_t STDMETHODCALLTYPE GetProcessChainJsonByUid(uint64_t uid, wchar_t** json) override {
    return MakeJson(ByUid(uid), json);
  }
  int32_t STDMETHODCALLTYPE GetProcessChainListByUid(uint64_t uid, ProcessEntryList** list) override {
    return MakeList(ByUid(uid), true, list);
  }
  int32_t STDMETHODCALLTYPE FindProcessUid(uint32_t pid, uint32_t ppid, uint64_t* uid) override {
    for (const auto& r : records)
      if (r.live() && r.pid == pid && (r.ppid == ppid || r.ppid == 0xFFFFFFFF) && !Miss()) return *uid = r.uid(), 0;
    return 1;
  }
  int32_t STDMETHODCALLTYPE CalcProcessUid(uint32_t pid, uint64_t* uid) override {
    auto it = keys.find(pid);
    const Record* r = Live(pid);
    *uid = it != keys.end() ? it->second : r ? r->uid() : 0xABCDEF00u + pid;
    return 0;
  }
  int32_t STDMETHODCALLTYPE GetProcessDetail(uint32_t pid, ProcessDetail* d) override { return Fill(Live(pid), d); }
  int32_t STDMETHODCALLTYPE GetProcessDetailByUid(uint64_t uid, ProcessDetail* d) override {
    return Fill(ByUid(uid), d);
  }
  // The module's rule: a time not before now is no time; with a time, the record whose
  // lifetime covers it; without, the live holder or else the latest exited one.
  int32_t STDMETHODCALLTYPE GetProcessDetailAtTime(uint32_t pid, uint64_t time, ProcessDetail* d) override {
    times.push_back(time);
    const Record* chosen = nullptr;
    for (const auto& r : records) {
      if (r.pid != pid) continue;
      if (time != 0 && time < kNow) {
        if (r.created <= time && (r.live() || r.exited >= time)) {
          chosen = &r;
          break;
        }
      } else if (r.live()) {
        chosen = &r;
        break;
      } else if (!chosen || r.created > chosen->created) {
        chosen = &r;
      }
    }
    return Fill(chosen, d);
  }

  const Record* Live(uint32_t pid) const {
    for (const auto& r : records)
      if (r.live() && r.pid == pid) return &r;
    return nullptr;
  }
  const Record* ByUid(uint64_t uid) const {
    for (const auto& r : records)
      if (r.uid() == uid) return &r;
    return nullptr;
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
  // Parents are the newest record of the parent id created before the child.
  std::vector<const Record*> ChainFrom(const Record* r) const {
    std::vector<const Record*> out;
    while (r && out.size() < records.size()) {
      out.push_back(r);
      const Record* parent = nullptr;
      for (const auto& p : records)
        if (p.pid == r->ppid && p.created < r->created) {
          parent = &p;
          break;
        }
      r = parent;
    }
    return out;
  }
  int32_t MakeJson(const Record* start, wchar_t** json) {
    auto chain = ChainFrom(start);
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
  int32_t MakeList(const Record* start, bool withParentUid, ProcessEntryList** list) {
    auto chain = ChainFrom(start);
    if (chain.empty() || Miss()) return *list = nullptr, 1;
    auto* l = static_cast<ProcessEntryList*>(std::calloc(1, 8 + chain.size() * sizeof(ProcessEntry)));
    l->Count = static_cast<uint32_t>(chain.size());
    for (size_t i = 0; i < chain.size(); ++i) {
      ProcessEntry& e = l->Entries[i];
      e.ProcessId = chain[i]->pid;
      e.ProcessUid = chain[i]->uid();
      e.ParentProcessId = chain[i]->ppid;
      if (withParentUid && i + 1 < chain.size()) e.ParentProcessUid = chain[i + 1]->uid();
      wcsncpy(e.ProcessPath, chain[i]->path.c_str(), 1023);
    }
    ++outstanding;
    *list = l;
    return 0;
  }
  int32_t Fill(const Record* r, ProcessDetail* d) {
    if (!r || Miss()) return 1;
    d->ProcessId = r->pid;
    d->ProcessUid = r->uid();
    d->ParentProcessId = r->ppid;
    wcsncpy(d->ProcessPath, r->path.c_str(), 1023);
    return 0;
  }
};

class FakeSystem : public HostSystem {
 public:
  std::deque<std::vector<SystemProcess>> snapshots;  // one per ListProcesses; the last one repeats
  uint64_t nowMs = 1000;
  int64_t localBiasUnits = 0;  // local = utc + bias
  bool refuseLocal = false;
  std::function<void(uint64_t)> onSleep;
  std::set<uint32_t> holdable;  // ids HoldProcess can open
  int holds = 0;                // holds alive now

  bool ListProcesses(std::vector<SystemProcess>& out) override {
    if (snapshots.empty()) return false;
    out = snapshots.front();
    if (snapshots.size() > 1) snapshots.pop_front();
    return true;
  }
  std::unique_ptr<ProcessHold> HoldProcess(uint32_t pid) override {
    struct Hold : ProcessHold {
      explicit Hold(int& n) : n(n) { ++n; }
      ~Hold() override { --n; }
      int& n;
    };
    if (!holdable.count(pid)) return nullptr;
    return std::make_unique<Hold>(holds);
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
  uint64_t NowFileTime() override { return kNow; }
  std::wstring LocalTimeText(uint64_t ft) override {
    return FormatCalendar(FileTimeUnitsToCalendar(ft + static_cast<uint64_t>(localBiasUnits)));
  }
};

class FakeConsole : public Console {
 public:
  std::wstring out, err;
  void Out(const std::wstring& t) override { out += t; }
  void Err(const std::wstring& t) override { err += t; }
};

Invocation Parse(const std::wstring& line) {
  ParseOutcome o = ParseArguments(SplitLine(line));
  EXPECT_TRUE(o.invocation) << Narrow(o.error);
  return o.invocation.value_or(Invocation{});
}

Json::Value ParseJson(const std::wstring& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  const std::string bytes = Narrow(text);
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  EXPECT_TRUE(reader->parse(bytes.data(), bytes.data() + bytes.size(), &v, &errors)) << errors << "\n" << bytes;
  return v;
}

std::wstring At(uint64_t ft) { return FormatCalendar(FileTimeUnitsToCalendar(ft)); }

// Now is 12:00. shell(10) -> gone(20, 10:00 to 11:30) -> worker(30, since 11:00); an earlier
// holder of id 30 under the shell, 07:00 to 08:00; ended(50), exited at 11:00:01 under the
// shell, whose id nobody holds now.
class ProcenvCommands : public testing::Test {
 protected:
  void SetUp() override {
    env.records = {
        {30, 20, L"C:\\worker.exe", kNow - 3600 * kSecond},
        {50, 10, L"C:\\ended.exe", kNow - 7000 * kSecond, kNow - 3599 * kSecond},
        {20, 10, L"C:\\gone.exe", kNow - 7200 * kSecond, kNow - 1800 * kSecond},
        {10, 0xFFFFFFFF, L"C:\\shell.exe", kNow - 20000 * kSecond},
        {30, 10, L"C:\\old.exe", kNow - 18000 * kSecond, kNow - 14400 * kSecond},
    };
    sys.snapshots = {{{10, L"shell.exe"}, {30, L"worker.exe"}}};
  }
  void TearDown() override { EXPECT_EQ(env.outstanding, 0) << "a result block was not given back"; }

  int Run(const std::wstring& line, const ModuleSession& session = ModuleSession()) {
    con.out.clear();
    con.err.clear();
    return RunCommand(Parse(line), env, sys, con, session);
  }
  std::wstring U(size_t index) const { return std::to_wstring(env.records[index].uid()); }
  std::string NU(size_t index) const { return std::to_string(env.records[index].uid()); }

  FakeEnv env;
  FakeSystem sys;
  FakeConsole con;
};

constexpr size_t kWorker = 0, kEnded = 1, kGone = 2, kShell = 3, kOld = 4;

TEST_F(ProcenvCommands, ChainPrintsTheModulesJsonAsItIs) {
  for (const wchar_t* line : {L"chain 30", L"chain 30 --json"}) {
    SCOPED_TRACE(Narrow(line));
    EXPECT_EQ(Run(line), kExitOk);
    EXPECT_EQ(con.out, L"[\n   {\"ProcessId\" : 30}\n   {\"ProcessId\" : 20}\n   {\"ProcessId\" : 10}\n]\n");
    EXPECT_EQ(con.err, L"");
  }
}

TEST_F(ProcenvCommands, EveryCommandAnswersInTextAndInJson) {
  env.records[kGone].exited = kNow - 1800 * kSecond + 4321;  // 11:30:00 and a little
  struct Case {
    std::wstring line;
    std::vector<std::wstring> textHas;  // lines of the text answer, in order
  };
  const Case text[] = {
      {L"list 30",
       {L"#  PID                 UID     PPID          PARENT UID  EXITED               PATH",
        L"0   30  " + U(kWorker) + L"       20  " + U(kGone) + L"  -                    C:\\worker.exe",
        L"1   20  " + U(kGone) + L"       10  " + U(kShell) + L"  2024-03-05 11:30:00  C:\\gone.exe",
        L"2   10  " + U(kShell) + L"  unknown                   -  -                    C:\\shell.exe"}},
      {L"detail 20 --at 2024-03-05 10:00:00",
       {L"ProcessId                 20", L"ProcessUid                " + U(kGone),
        L"ProcessPath               C:\\gone.exe", L"IsLive                    no",
        L"ExitTime                  2024-03-05 11:30:00"}},
      {L"detail 30", {L"ProcessId                 30", L"ProcessPath               C:\\worker.exe", L"IsLive                    yes"}},
      {L"uid 30", {U(kWorker)}},
      {L"find 30 20", {U(kWorker)}},
      {L"tree",
       {L"PID                 UID  PROCESS", L" 10  " + U(kShell) + L"  C:\\shell.exe",
        L" 20  " + U(kGone) + L"  \\_ [exited 2024-03-05 11:30:00] C:\\gone.exe",
        L" 30  " + U(kWorker) + L"     \\_ C:\\worker.exe"}},
  };
  for (const auto& c : text) {
    SCOPED_TRACE(Narrow(c.line));
    EXPECT_EQ(Run(c.line), kExitOk) << Narrow(con.err);
    // Each wanted text begins a line, after the line of the one before.
    const auto lines = Lines(con.out);
    size_t next = 0;
    for (const auto& want : c.textHas) {
      size_t at = next;
      while (at < lines.size() && lines[at].rfind(want, 0) != 0) ++at;
      EXPECT_LT(at, lines.size()) << "missing: " << Narrow(want) << "\n" << Narrow(con.out);
      if (at < lines.size()) next = at + 1;
    }
  }

  // JSON: one document, parsed, with the module's field names and forms.
  EXPECT_EQ(Run(L"list 30 --json"), kExitOk);
  Json::Value list = ParseJson(con.out);
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["ProcessId"].asInt(), 30);
  EXPECT_EQ(list[0]["ProcessUid"].asString(), NU(kWorker));
  EXPECT_EQ(list[0]["ParentProcessUid"].asString(), NU(kGone));
  EXPECT_TRUE(list[0]["IsLive"].asBool());
  EXPECT_FALSE(list[0].isMember("ExitTime"));
  EXPECT_FALSE(list[1]["IsLive"].asBool());
  EXPECT_EQ(list[1]["ExitTime"].asString(), "2024-03-05 11:30:00");
  EXPECT_EQ(list[2]["ParentProcessId"].asInt(), -1);
  EXPECT_TRUE(list[2]["ParentProcessUid"].isNull());
  EXPECT_EQ(list[2]["ProcessPath"].asString(), "C:\\shell.exe");

  EXPECT_EQ(Run(L"detail --uid " + U(kGone) + L" --json"), kExitOk);
  Json::Value detail = ParseJson(con.out);
  EXPECT_EQ(detail["ProcessId"].asInt(), 20);
  EXPECT_EQ(detail["ProcessUid"].asString(), NU(kGone));
  EXPECT_EQ(detail["ProcessFileSize"].asString(), "0");
  EXPECT_FALSE(detail["IsLive"].asBool());
  EXPECT_EQ(detail["ExitTime"].asString(), "2024-03-05 11:30:00");

  for (const wchar_t* line : {L"uid 30 --json", L"find 30 20 --json"}) {
    SCOPED_TRACE(Narrow(line));
    EXPECT_EQ(Run(line), kExitOk);
    Json::Value key = ParseJson(con.out);
    EXPECT_EQ(key["ProcessId"].asInt(), 30);
    EXPECT_EQ(key["ProcessUid"].asString(), NU(kWorker));
  }

  EXPECT_EQ(Run(L"tree --json"), kExitOk);
  const auto treeLines = Lines(con.out);
  ASSERT_EQ(treeLines.size(), 3u) << Narrow(con.out);
  EXPECT_EQ(ParseJson(treeLines[1])["ExitTime"].asString(), "2024-03-05 11:30:00");
  EXPECT_EQ(ParseJson(treeLines[2])["ParentProcessUid"].asString(), NU(kGone));
  EXPECT_EQ(ParseJson(treeLines[0])["ParentProcessId"].asInt(), -1) << "the record's own parent id";

  EXPECT_EQ(Run(L"tree --dot"), kExitOk);
  EXPECT_NE(con.out.find(L"[label=\"20\\nC:\\\\gone.exe\\nexited 2024-03-05 11:30:00\", style=dashed"),
            std::wstring::npos)
      << Narrow(con.out);

  ModuleSession session;
  session.modulePath = L"C:\\m\\VexProcessEnv.dll";
  session.moduleVersion = L"1.0.0";
  EXPECT_EQ(Run(L"--version --json", session), kExitOk);
  Json::Value version = ParseJson(con.out);
  EXPECT_EQ(version["ProcenvVersion"].asString(), Narrow(ProcenvVersion()));
  EXPECT_EQ(version["ModuleVersion"].asString(), "1.0.0");
  EXPECT_EQ(version["ModulePath"].asString(), "C:\\m\\VexProcessEnv.dll");
  EXPECT_EQ(Run(L"--version", session), kExitOk);
  EXPECT_EQ(con.out, L"procenv " + ProcenvVersion() + L"\nVexProcessEnv.dll 1.0.0  C:\\m\\VexProcessEnv.dll\n");
}

TEST_F(ProcenvCommands, TheExitTimeIsTheLastMomentTheRecordHeldItsId) {
  struct Case {
    uint64_t exit;
    const char* shown;
  };
  const Case cases[] = {
      {kNow - 1800 * kSecond, "2024-03-05 11:30:00"},
      {kNow - 1800 * kSecond - 1, "2024-03-05 11:29:59"},  // one unit before the second
      {kNow - 7200 * kSecond, "2024-03-05 10:00:00"},      // ended as it was created
      {kNow - 1, "2024-03-05 11:59:59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    env.records[kGone].exited = c.exit;
    EXPECT_EQ(Run(L"detail --uid " + U(kGone) + L" --json"), kExitOk);
    EXPECT_EQ(ParseJson(con.out)["ExitTime"].asString(), c.shown);
  }
  // A record not found at the time its key is made of has no known exit time.
  env.records[kGone].key = (env.records[kGone].created - 5 * kSecond) ^ 20;
  EXPECT_EQ(Run(L"detail 20 --at 2024-03-05 10:30:00"), kExitOk);
  EXPECT_NE(con.out.find(L"ExitTime                  not known\n"), std::wstring::npos) << Narrow(con.out);
}

TEST_F(ProcenvCommands, LookupsThatFindNothingExitWithOneAndSaySo) {
  env.records[kGone].exited = kNow - 1800 * kSecond;
  struct Case {
    std::wstring line;
    std::wstring says;
  };
  const Case cases[] = {
      {L"chain 99", L"does not track a live process 99\n"},
      {L"list 99", L"does not track a live process 99\n"},
      {L"list --uid 5", L"does not track process key 5"},
      {L"detail 99", L"does not track a live process 99\n"},
      {L"detail --uid 5", L"does not track process key 5"},
      {L"detail 99 --at 100", L"a process that held id 99 at FILETIME 100"},
      {L"chain 99 --at 100", L"a process that held id 99 at FILETIME 100"},
      {L"find 30 11", L"a live process 30 with parent 11"},
      // Kept only as exited: the answer says how to reach the record.
      {L"detail 50", L"does not track a live process 50; it keeps an exited process 50 (key " + U(kEnded) +
                         L", exited 2024-03-05 11:00:01): ask with --uid " + U(kEnded) + L", or with --at TIME\n"},
      {L"chain 20", L"it keeps an exited process 20 (key " + U(kGone) + L", exited 2024-03-05 11:30:00)"},
      {L"list 50 --json", L"ask with --uid " + U(kEnded)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.line));
    EXPECT_EQ(Run(c.line), kExitNotFound);
    EXPECT_EQ(con.out, L"");
    EXPECT_NE(con.err.find(c.says), std::wstring::npos) << Narrow(con.err);
  }
}

TEST_F(ProcenvCommands, ChainAndListAtATimeFollowTheHolderOfThatTime) {
  // At 07:30 id 30 belonged to old.exe, under the shell.
  EXPECT_EQ(Run(L"list 30 --at 2024-03-05 07:30:00"), kExitOk) << Narrow(con.err);
  const auto lines = Lines(con.out);
  ASSERT_EQ(lines.size(), 3u) << Narrow(con.out);
  EXPECT_NE(lines[1].find(U(kOld) + L"       10  " + U(kShell) + L"  2024-03-05 08:00:00  C:\\old.exe"),
            std::wstring::npos)
      << Narrow(con.out);
  EXPECT_EQ(Run(L"chain 30 --at 2024-03-05 07:30:00"), kExitOk);
  EXPECT_EQ(con.out, L"[\n   {\"ProcessId\" : 30}\n   {\"ProcessId\" : 10}\n]\n");
  EXPECT_EQ(Run(L"chain 30 --at " + std::to_wstring(kNow + kSecond)), kExitOk);  // the future: now
  EXPECT_EQ(con.out.substr(0, 25), L"[\n   {\"ProcessId\" : 30}\n ");
  EXPECT_NE(con.out.find(L"20}"), std::wstring::npos) << "the live worker's chain";
}

TEST_F(ProcenvCommands, DetailAtLocalTimeAsksWithTheUtcFileTime) {
  sys.localBiasUnits = 3600 * kSecond;  // one hour ahead of UTC
  EXPECT_EQ(Run(L"detail 30 --at 2024-03-05 08:30:00"), kExitOk);
  ASSERT_FALSE(env.times.empty());
  EXPECT_EQ(At(env.times.front()), L"2024-03-05 07:30:00");
  EXPECT_NE(con.out.find(L"ProcessPath               C:\\old.exe\n"), std::wstring::npos) << Narrow(con.out);
  EXPECT_NE(con.out.find(L"ExitTime                  2024-03-05 09:00:00\n"), std::wstring::npos)
      << "shown in local time: " << Narrow(con.out);

  env.times.clear();
  EXPECT_EQ(Run(L"detail 30 --at 0x10"), kExitNotFound);
  EXPECT_EQ(env.times, std::vector<uint64_t>{16u});  // a FILETIME number goes as it is

  sys.refuseLocal = true;
  EXPECT_EQ(Run(L"detail 30 --at 2024-03-05 07:08:09"), kExitFailure);
  EXPECT_NE(con.err.find(L"cannot convert 2024-03-05 07:08:09"), std::wstring::npos);
}

TEST_F(ProcenvCommands, WaitAsksAgainUntilTheModuleHasTheProcess) {
  env.missesBeforeAnswer = 5;  // the monitor's report arrives after a while
  EXPECT_EQ(Run(L"find 30 20 --wait 2"), kExitOk);
  EXPECT_EQ(con.out, U(kWorker) + L"\n");
  EXPECT_EQ(env.calls, 6);
  EXPECT_EQ(sys.nowMs, 1500u);

  // Without --wait one answer is final; with it, the time limit is.
  env.missesBeforeAnswer = 1000;
  env.calls = 0;
  EXPECT_EQ(Run(L"find 30 20"), kExitNotFound);
  EXPECT_EQ(env.calls, 1);
  env.calls = 0;
  sys.nowMs = 0;
  EXPECT_EQ(Run(L"find 30 20 --wait 1"), kExitNotFound);
  EXPECT_EQ(env.calls, 11);  // at 0, 100, ..., 1000 ms
}

TEST_F(ProcenvCommands, UidAnswersOnlyForARunningProcessItCanOpen) {
  env.keys[4] = ~0ull - 4;
  env.keys[60] = ((uint64_t{0x6B2A9000} << 32) | 0x6B2A9000) ^ 60;  // made from the clock
  sys.snapshots = {{{4, L"System"}, {30, L"worker.exe"}, {60, L"locked.exe"}}};
  struct Case {
    const wchar_t* line;
    int code;
    std::wstring out;
    const wchar_t* says;
  };
  const Case cases[] = {
      {L"uid 4", kExitOk, L"18446744073709551611\n", L""},
      {L"uid 30", kExitOk, U(kWorker) + L"\n", L""},
      {L"uid 99", kExitNotFound, L"", L"no process 99 is running"},
      {L"uid 60", kExitNotFound, L"", L"process 60 is running but cannot be opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Narrow(c.line));
    EXPECT_EQ(Run(c.line), c.code);
    EXPECT_EQ(con.out, c.out);
    EXPECT_NE(con.err.find(c.says), std::wstring::npos) << Narrow(con.err);
  }
}

TEST_F(ProcenvCommands, TreeWithoutTheSystemsListFails) {
  sys.snapshots.clear();
  EXPECT_EQ(Run(L"tree"), kExitFailure);
  EXPECT_NE(con.err.find(L"does not list its processes"), std::wstring::npos);
}

TEST_F(ProcenvCommands, WatchReportsStartsAndExitsWithTheirDateAndTime) {
  env.records.insert(env.records.begin(), {40, 30, L"C:\\new.exe", kNow - kSecond});
  env.records.insert(env.records.begin(), {80, 30, L"", kNow - kSecond});  // reported before its path was read
  env.keys[50] = 5050;
  const std::vector<SystemProcess> before = {{10, L"shell.exe"}, {30, L"worker.exe"}};
  std::vector<SystemProcess> after = before;
  after.push_back({40, L"new.exe"});
  after.push_back({50, L"unreported.exe"});  // the module never hears of it
  after.push_back({80, L"half.exe"});
  std::vector<SystemProcess> ended = {{10, L"shell.exe"}, {50, L"unreported.exe"}, {80, L"half.exe"}};
  sys.snapshots = {before, before, after, after, after, ended};
  EXPECT_EQ(Run(L"watch 5"), kExitOk);
  const std::wstring& out = con.out;
  EXPECT_EQ(out.rfind(L"watching processes start and exit for 5 s\n", 0), 0u);
  const std::wstring now = At(kNow);
  const size_t first = out.find(now + L"  new process 40  C:\\new.exe\n");
  ASSERT_NE(first, std::wstring::npos) << Narrow(out);
  EXPECT_EQ(out.find(L"new process 40", first + 30), std::wstring::npos) << "reported twice";
  // The chain table marks the exited ancestor with its exit time, as list does.
  const std::wstring chain = L"    40  " + std::to_wstring(env.records[1].uid()) + L"       30  -                    C:\\new.exe\n" +
                             L"    30  " + std::to_wstring(env.records[2].uid()) + L"       20  -                    C:\\worker.exe\n" +
                             L"    20  " + std::to_wstring(env.records[4].uid()) + L"       10  2024-03-05 11:30:00  C:\\gone.exe\n";
  EXPECT_NE(out.find(chain, first), std::wstring::npos) << Narrow(out);
  EXPECT_NE(out.find(now + L"  new process 50  unreported.exe  (not reported by the monitor within 3 s)"),
            std::wstring::npos);
  EXPECT_EQ(out.find(L"new process 30"), std::wstring::npos) << "a process running before the watch";
  EXPECT_NE(out.find(L"new process 80  half.exe\n"), std::wstring::npos) << "the system's name where the module has no path";
  // Exits: a process running before the watch, and one seen starting, each once, after its start.
  const size_t workerExit = out.find(now + L"  exited process 30  C:\\worker.exe\n");
  const size_t newExit = out.find(now + L"  exited process 40  C:\\new.exe\n");
  ASSERT_NE(workerExit, std::wstring::npos) << Narrow(out);
  ASSERT_NE(newExit, std::wstring::npos) << Narrow(out);
  EXPECT_GT(newExit, first);
  EXPECT_EQ(out.find(L"exited process 30", workerExit + now.size() + 20), std::wstring::npos) << Narrow(out);
  EXPECT_EQ(out.find(L"exited process 10"), std::wstring::npos);
  EXPECT_GE(sys.nowMs, 6000u);
}

TEST_F(ProcenvCommands, WatchAsJsonLinesGivesOneObjectPerEvent) {
  env.records.insert(env.records.begin(), {40, 30, L"C:\\new.exe", kNow - kSecond});
  const std::vector<SystemProcess> before = {{10, L"shell.exe"}, {30, L"worker.exe"}};
  sys.snapshots = {before, {{10, L"shell.exe"}, {30, L"worker.exe"}, {40, L"new.exe"}}, {{10, L"shell.exe"}}};
  EXPECT_EQ(Run(L"watch 1 --json"), kExitOk);
  EXPECT_NE(con.err.find(L"watching processes"), std::wstring::npos) << "the header stays off the JSON lines";
  const auto lines = Lines(con.out);
  ASSERT_EQ(lines.size(), 3u) << Narrow(con.out);
  Json::Value start = ParseJson(lines[0]);
  EXPECT_EQ(start["Event"].asString(), "start");
  EXPECT_EQ(start["Time"].asString(), Narrow(At(kNow)));
  EXPECT_EQ(start["ProcessId"].asInt(), 40);
  EXPECT_TRUE(start["Reported"].asBool());
  ASSERT_EQ(start["Chain"].size(), 4u);  // new, worker, gone, shell
  EXPECT_EQ(start["Chain"][1]["ProcessPath"].asString(), "C:\\worker.exe");
  EXPECT_EQ(start["Chain"][0]["ParentProcessUid"].asString(), NU(1));
  EXPECT_TRUE(start["Chain"][1]["IsLive"].asBool());
  EXPECT_FALSE(start["Chain"][2]["IsLive"].asBool()) << "the exited ancestor is marked";
  EXPECT_EQ(start["Chain"][2]["ExitTime"].asString(), "2024-03-05 11:30:00");
  std::set<int> exited;
  for (size_t i = 1; i < lines.size(); ++i) {
    Json::Value e = ParseJson(lines[i]);
    EXPECT_EQ(e["Event"].asString(), "exit");
    exited.insert(e["ProcessId"].asInt());
  }
  EXPECT_EQ(exited, (std::set<int>{30, 40}));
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
  const std::vector<SystemProcess> before = {{10, L"shell.exe"}, {60, L"locked.exe"}};
  std::vector<SystemProcess> after = before;
  after.push_back({70, L"new-locked.exe"});
  sys.snapshots = {before, before, before, after};
  EXPECT_EQ(Run(L"watch 5"), kExitOk);
  EXPECT_EQ(con.out.find(L"new process 60"), std::wstring::npos) << Narrow(con.out);
  EXPECT_EQ(con.out.find(L"exited process 60"), std::wstring::npos) << Narrow(con.out);
  const size_t first = con.out.find(L"new process 70  new-locked.exe");
  ASSERT_NE(first, std::wstring::npos) << Narrow(con.out);
  EXPECT_EQ(con.out.find(L"new process 70", first + 20), std::wstring::npos) << "reported again as its key ticked";
}

TEST_F(ProcenvCommands, WatchTakesTheRealKeyAfterAClockMadeOneForTheSameProcessOnly) {
  // Process 70 is starting: its times cannot be read yet, so its first key is made from the
  // clock. The real key that follows names it while procenv holds the process (Wine stamps the
  // creation time after listing it), or, unheld, if its creation time is from before it was
  // first seen; unheld, one from after names a new holder of the id.
  env.records.insert(env.records.begin(), {70, 30, L"C:\\starting.exe", kNow - kSecond});
  const uint64_t clockKey = ((uint64_t{0x6B2A9000} << 32) | 0x6B2A9000) ^ 70;
  const struct {
    const char* name;
    bool held;
    uint64_t laterKey;
    size_t starts, exits;
  } cases[] = {{"the same process", false, env.records[0].uid(), 1, 0},
               {"a new holder of the id", false, (kNow + kSecond) ^ 70, 2, 1},
               {"the same process held, stamped after it was listed", true, (kNow + kSecond) ^ 70, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys.holdable = c.held ? std::set<uint32_t>{70} : std::set<uint32_t>{};
    const std::vector<SystemProcess> before = {{10, L"shell.exe"}, {30, L"worker.exe"}};
    std::vector<SystemProcess> after = before;
    after.push_back({70, L"starting.exe"});
    sys.snapshots = {before, after};
    sys.nowMs = 1000;
    env.keys[70] = clockKey;
    int holdsAfterRekey = -1;
    sys.onSleep = [&](uint64_t now) {
      if (now >= 1300) env.keys[70] = c.laterKey;
      if (now == 1700) holdsAfterRekey = sys.holds;
    };
    EXPECT_EQ(Run(L"watch 2"), kExitOk);
    EXPECT_EQ(holdsAfterRekey, 0) << "a process with its real key is not held";
    auto count = [&](const std::wstring& what) {
      size_t n = 0;
      for (size_t at = con.out.find(what); at != std::wstring::npos; at = con.out.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count(L"new process 70  "), c.starts) << Narrow(con.out);
    EXPECT_EQ(count(L"exited process 70  "), c.exits) << Narrow(con.out);
  }
}

TEST_F(ProcenvCommands, WatchWithoutTheMonitorRefusesWithFour) {
  ModuleSession session;
  session.monitorBound = false;
  EXPECT_EQ(Run(L"watch 1", session), kExitInitFailed);
  EXPECT_NE(con.err.find(L"without its action monitor"), std::wstring::npos);
  EXPECT_EQ(con.out, L"");
  EXPECT_EQ(Run(L"detail 30", session), kExitOk) << "other questions still answer";
}

class ProcenvShell : public ProcenvCommands {
 protected:
  int Shell(std::deque<std::wstring> input, bool interactive = false) {
    auto read = [&](std::wstring& line) {
      if (input.empty()) return false;
      line = input.front();
      input.pop_front();
      return true;
    };
    const int code = RunShell(read, env, sys, con, ModuleSession(), interactive);
    left = input.size();
    return code;
  }
  size_t left = 0;
};

TEST_F(ProcenvShell, AnswersEveryLineFromTheSameModule) {
  const int code = Shell({L"\uFEFFuid 10", L"", L"chain", L"chain 30 --module x.dll", L"detail 99", L"help find",
                          L"find 30 20 --json", L"exit", L"uid 10"});
  EXPECT_EQ(left, 1u) << "exit ends the shell";
  EXPECT_EQ(con.out.rfind(U(kShell) + L"\nprocenv: end 0\nprocenv: end 2\nprocenv: end 2\nprocenv: end 1\nusage: procenv find", 0),
            0u)
      << Narrow(con.out);
  EXPECT_NE(con.err.find(L"procenv chain: expected one process id\nusage: procenv chain PID"), std::wstring::npos)
      << Narrow(con.err);
  EXPECT_NE(con.err.find(L"when the shell starts"), std::wstring::npos);
  EXPECT_NE(con.out.find(L"{\"ProcessId\":30,\"ProcessUid\":\"" + U(kWorker) + L"\"}\nprocenv: end 0\n"), std::wstring::npos);
  // Three of six commands failed: the shell says so and ends with the last failure's code.
  EXPECT_EQ(code, kExitNotFound);
  EXPECT_NE(con.err.find(L"procenv: 3 of 6 commands failed\n"), std::wstring::npos) << Narrow(con.err);
  EXPECT_EQ(con.out.find(L"procenv> "), std::wstring::npos) << "no prompt when reading a file or pipe";
}

TEST_F(ProcenvShell, SucceedsWhenEveryCommandDidAndPromptsAtAConsole) {
  EXPECT_EQ(Shell({L"uid 10", L"find 30 20"}, /*interactive=*/true), kExitOk);
  EXPECT_EQ(con.out, L"procenv> " + U(kShell) + L"\nprocenv: end 0\nprocenv> " + U(kWorker) +
                         L"\nprocenv: end 0\nprocenv> ");
  EXPECT_EQ(con.err, L"");
  // A byte-order mark counts only before the first line.
  con.out.clear();
  EXPECT_EQ(Shell({L"uid 10", L"\uFEFFuid 10"}), kExitUsage);
}

}  // namespace
