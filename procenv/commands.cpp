#include "procenv/commands.h"

#include <map>
#include <memory>
#include <set>

#include "procenv/json_out.h"
#include "procenv/result_format.h"
#include "procenv/text_table.h"
#include "procenv/time_arg.h"
#include "procenv/tree_view.h"

#ifndef VEX_VERSION_TEXT
#define VEX_VERSION_TEXT L"0.0.0"
#endif

namespace procenv {

namespace {

constexpr uint32_t kRetryMs = 100;
constexpr uint32_t kWatchPollMs = 100;
// A new process the module has not reported after this long is announced without a chain.
constexpr uint64_t kWatchReportMs = 3000;

// Calls `ask` until it answers 0 or the --wait time is up.
template <typename F>
int32_t AskWithWait(const Invocation& inv, HostSystem& sys, F ask) {
  const uint64_t deadline = sys.MonotonicMs() + uint64_t{inv.waitSeconds} * 1000;
  for (;;) {
    int32_t r = ask();
    if (r == 0 || sys.MonotonicMs() >= deadline) return r;
    sys.SleepMs(kRetryMs);
  }
}

std::wstring Subject(const Invocation& inv) {
  if (inv.byUid) return L"process key " + std::to_wstring(inv.uid);
  return L"process " + std::to_wstring(inv.pid);
}

int NotFound(Console& con, const std::wstring& what) {
  con.Err(L"procenv: the module does not track " + what + L"\n");
  return kExitNotFound;
}

int NoResult(Console& con) {
  con.Err(L"procenv: the module reported success without a result\n");
  return kExitFailure;
}

// Releases a block the module handed out through the module's own FreeResult.
struct ResultBlock {
  IProcessEnv& env;
  void* block;
  ~ResultBlock() { env.FreeResult(block); }
};

// The key the module makes for a process it cannot open: both halves of the "creation time"
// hold the same clock seconds, so it changes every second and tells no instance apart.
bool IsProvisionalKey(uint32_t pid, uint64_t uid) {
  const uint64_t t = uid ^ pid;
  return (t >> 32) == (t & 0xFFFFFFFFu) && t != ~uint64_t{0};
}

// When the record (pid, uid), which the module keeps as exited, ended. The module answers
// "which record held this id at T" for T from its creation to its exit, so the exit is the
// last T that still finds it; nothing when the record is not found at its own creation time.
std::optional<uint64_t> ExitTimeOf(IProcessEnv& env, HostSystem& sys, uint32_t pid, uint64_t uid) {
  auto scratch = std::make_unique<ProcessDetail>();
  auto holds = [&](uint64_t t) {
    return env.GetProcessDetailAtTime(pid, t, scratch.get()) == 0 && scratch->ProcessUid == uid;
  };
  const uint64_t now = sys.NowFileTime();
  uint64_t lo = uid ^ pid;  // the creation time the key is made of
  if (lo == 0 || lo >= now || !holds(lo)) return std::nullopt;
  uint64_t hi = now;  // a time not before now means "now", never an exited record
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (holds(mid)) lo = mid;
    else hi = mid;
  }
  return lo;
}

// The module's view of one record: live when it is the live record of its id.
RecordState StateOf(IProcessEnv& env, HostSystem& sys, uint32_t pid, uint64_t uid) {
  RecordState state;
  auto live = std::make_unique<ProcessDetail>();
  if (env.GetProcessDetail(pid, live.get()) == 0 && live->ProcessUid == uid) return state;
  state.live = false;
  if (auto exit = ExitTimeOf(env, sys, pid, uid)) state.exitTime = sys.LocalTimeText(*exit);
  return state;
}

// "not found" for a lookup by id of the live process, saying so when the module keeps the id
// only as an exited record: --uid or --at reaches that.
int NotFoundLive(IProcessEnv& env, HostSystem& sys, Console& con, uint32_t pid) {
  auto d = std::make_unique<ProcessDetail>();
  const bool liveRecord = env.GetProcessDetail(pid, d.get()) == 0;
  if (!liveRecord && env.GetProcessDetailAtTime(pid, 0, d.get()) == 0) {
    const uint64_t uid = d->ProcessUid;
    const RecordState state = StateOf(env, sys, pid, uid);
    con.Err(L"procenv: the module does not track a live process " + std::to_wstring(pid) +
            L"; it keeps an exited process " + std::to_wstring(pid) + L" (key " + std::to_wstring(uid) + L", " +
            StateText(state) + L"): ask with --uid " + std::to_wstring(uid) + L", or with --at TIME\n");
    return kExitNotFound;
  }
  return NotFound(con, L"a live process " + std::to_wstring(pid));
}

// TIME of --at as a UTC FILETIME; false (and the reason said) when local text cannot be converted.
bool AtTime(const Invocation& inv, HostSystem& sys, Console& con, uint64_t& at) {
  if (!inv.at.isLocalText) {
    at = inv.at.fileTime;
    return true;
  }
  auto utc = sys.LocalToUtc(CalendarToFileTimeUnits(inv.at.local));
  if (!utc) {
    con.Err(L"procenv: cannot convert " + FormatCalendar(inv.at.local) + L" from local time\n");
    return false;
  }
  at = *utc;
  return true;
}

std::wstring HeldAt(uint32_t pid, uint64_t at) {
  return L"a process that held id " + std::to_wstring(pid) + L" at FILETIME " + std::to_wstring(at);
}

// Which record a chain question starts at: the live one of an id, a key, or the holder at a time.
struct ChainStart {
  bool byUid = false;
  uint64_t uid = 0;
};

// Resolves --at to the key of the holder; returns kExitOk or the exit code already reported.
int ResolveChainStart(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con, ChainStart& start) {
  start.byUid = inv.byUid;
  start.uid = inv.uid;
  if (!inv.hasAt) return kExitOk;
  uint64_t at = 0;
  if (!AtTime(inv, sys, con, at)) return kExitFailure;
  auto d = std::make_unique<ProcessDetail>();
  if (AskWithWait(inv, sys, [&] { return env.GetProcessDetailAtTime(inv.pid, at, d.get()); }) != 0)
    return NotFound(con, HeldAt(inv.pid, at));
  start.byUid = true;
  start.uid = d->ProcessUid;
  return kExitOk;
}

int ChainNotFound(const Invocation& inv, const ChainStart& start, IProcessEnv& env, HostSystem& sys, Console& con) {
  if (inv.byUid) return NotFound(con, Subject(inv));
  if (start.byUid) return NotFound(con, L"the chain of process key " + std::to_wstring(start.uid));
  return NotFoundLive(env, sys, con, inv.pid);
}

int Chain(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  ChainStart start;
  if (int code = ResolveChainStart(inv, env, sys, con, start)) return code;
  wchar_t* json = nullptr;
  int32_t r = AskWithWait(inv, sys, [&] {
    return start.byUid ? env.GetProcessChainJsonByUid(start.uid, &json) : env.GetProcessChainJson(inv.pid, &json);
  });
  ResultBlock hold{env, json};
  if (r != 0) return ChainNotFound(inv, start, env, sys, con);
  if (!json) return NoResult(con);
  con.Out(json);
  return kExitOk;
}

int List(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  ChainStart start;
  if (int code = ResolveChainStart(inv, env, sys, con, start)) return code;
  ProcessEntryList* list = nullptr;
  int32_t r = AskWithWait(inv, sys, [&] {
    return start.byUid ? env.GetProcessChainListByUid(start.uid, &list) : env.GetProcessChainList(inv.pid, &list);
  });
  ResultBlock hold{env, list};
  if (r != 0) return ChainNotFound(inv, start, env, sys, con);
  if (!list || list->Count == 0) return NoResult(con);
  std::vector<RecordState> states;
  for (uint32_t i = 0; i < list->Count; ++i)
    states.push_back(StateOf(env, sys, list->Entries[i].ProcessId, list->Entries[i].ProcessUid));
  con.Out(inv.json ? RenderEntryJson(list->Entries, list->Count, states)
                   : RenderEntryTable(list->Entries, list->Count, states));
  return kExitOk;
}

int Detail(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  uint64_t at = 0;
  if (inv.hasAt && !AtTime(inv, sys, con, at)) return kExitFailure;
  auto detail = std::make_unique<ProcessDetail>();  // value-initialised: zero-filled
  int32_t r = AskWithWait(inv, sys, [&] {
    if (inv.byUid) return env.GetProcessDetailByUid(inv.uid, detail.get());
    if (inv.hasAt) return env.GetProcessDetailAtTime(inv.pid, at, detail.get());
    return env.GetProcessDetail(inv.pid, detail.get());
  });
  if (r != 0) {
    if (inv.byUid) return NotFound(con, Subject(inv));
    if (inv.hasAt) return NotFound(con, HeldAt(inv.pid, at));
    return NotFoundLive(env, sys, con, inv.pid);
  }
  const RecordState state = StateOf(env, sys, detail->ProcessId, detail->ProcessUid);
  if (inv.json) {
    con.Out(RenderDetailJson(*detail, state));
    return kExitOk;
  }
  auto fields = DetailFields(*detail);
  fields.push_back({L"IsLive", state.live ? L"yes" : L"no"});
  if (!state.live) fields.push_back({L"ExitTime", state.exitTime.empty() ? L"not known" : state.exitTime});
  con.Out(RenderLabelled(fields));
  return kExitOk;
}

std::wstring KeyAnswer(const Invocation& inv, uint32_t pid, uint64_t uid) {
  if (!inv.json) return std::to_wstring(uid) + L"\n";
  return JsonObject().Raw(L"ProcessId", JsonProcessId(pid)).Raw(L"ProcessUid", JsonKey(uid)).Text() + L"\n";
}

int Uid(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  std::vector<SystemProcess> procs;
  if (sys.ListProcesses(procs)) {
    bool running = false;
    for (const auto& p : procs) running = running || p.pid == inv.pid;
    if (!running) {
      con.Err(L"procenv: no process " + std::to_wstring(inv.pid) +
              L" is running (for such an id the module's key is made from the clock and names no process)\n");
      return kExitNotFound;
    }
  }
  uint64_t uid = 0;
  if (env.CalcProcessUid(inv.pid, &uid) != 0) {
    con.Err(L"procenv: the module computed no key for process " + std::to_wstring(inv.pid) + L"\n");
    return kExitFailure;
  }
  if (IsProvisionalKey(inv.pid, uid)) {
    con.Err(L"procenv: process " + std::to_wstring(inv.pid) +
            L" is running but cannot be opened: the module's key for it is made from the clock and names no process\n");
    return kExitNotFound;
  }
  con.Out(KeyAnswer(inv, inv.pid, uid));
  return kExitOk;
}

int Find(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  uint64_t uid = 0;
  int32_t r = AskWithWait(inv, sys, [&] { return env.FindProcessUid(inv.pid, inv.parentPid, &uid); });
  if (r != 0)
    return NotFound(con, L"a live process " + std::to_wstring(inv.pid) + L" with parent " +
                             std::to_wstring(inv.parentPid));
  con.Out(KeyAnswer(inv, inv.pid, uid));
  return kExitOk;
}

// A chain list the module hands out, copied; empty when it does not track the process.
template <typename Ask>
std::vector<ProcessEntry> ChainFrom(IProcessEnv& env, Ask&& ask) {
  ProcessEntryList* list = nullptr;
  std::vector<ProcessEntry> out;
  if (ask(&list) == 0 && list) out.assign(list->Entries, list->Entries + list->Count);
  env.FreeResult(list);
  return out;
}

std::vector<ProcessEntry> ChainOf(IProcessEnv& env, uint32_t pid) {
  return ChainFrom(env, [&](ProcessEntryList** list) { return env.GetProcessChainList(pid, list); });
}

std::vector<ProcessEntry> ChainByUid(IProcessEnv& env, uint64_t uid) {
  return ChainFrom(env, [&](ProcessEntryList** list) { return env.GetProcessChainListByUid(uid, list); });
}

void FillExitTimes(std::vector<TreeNode>& nodes, IProcessEnv& env, HostSystem& sys) {
  for (auto& n : nodes) {
    if (n.state == NodeState::Exited)
      if (auto exit = ExitTimeOf(env, sys, n.pid, n.uid)) n.exitTime = sys.LocalTimeText(*exit);
    FillExitTimes(n.children, env, sys);
  }
}

int Tree(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  std::vector<SystemProcess> procs;
  if (!sys.ListProcesses(procs)) {
    con.Err(L"procenv: the system does not list its processes\n");
    return kExitFailure;
  }
  std::vector<RunningProcess> running;
  for (const auto& p : procs) {
    RunningProcess r;
    r.pid = p.pid;
    r.name = p.name;
    env.CalcProcessUid(p.pid, &r.uid);
    const std::vector<ProcessEntry> chain = ChainOf(env, p.pid);
    r.chain = ChainNodes(chain.data(), static_cast<uint32_t>(chain.size()));
    running.push_back(std::move(r));
  }
  std::vector<TreeNode> forest = BuildProcessForest(running);
  FillExitTimes(forest, env, sys);
  if (inv.dot) con.Out(RenderProcessForestDot(forest));
  else if (inv.json) con.Out(RenderProcessForestJsonLines(forest));
  else con.Out(RenderProcessForest(forest));
  return kExitOk;
}

// The chain of a new process as watch prints it; `states` holds one state per entry.
std::wstring ChainLines(const std::vector<ProcessEntry>& chain, const std::vector<RecordState>& states) {
  TextTable t;
  t.AddColumn(L"   PID", TextTable::Align::Right);
  t.AddColumn(L"UID", TextTable::Align::Right);
  t.AddColumn(L"PPID", TextTable::Align::Right);
  t.AddColumn(L"EXITED");
  t.AddColumn(L"PATH");
  for (size_t i = 0; i < chain.size(); ++i) {
    const ProcessEntry& c = chain[i];
    t.AddRow({std::to_wstring(c.ProcessId), std::to_wstring(c.ProcessUid), ParentPidText(c.ParentProcessId),
              ExitedCell(states[i]), FieldText(c.ProcessPath)});
  }
  return t.Render();
}

class Watcher {
 public:
  Watcher(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con)
      : inv_(inv), env_(env), sys_(sys), con_(con) {}

  int Run() {
    std::vector<SystemProcess> procs;
    if (!sys_.ListProcesses(procs)) {
      con_.Err(L"procenv: the system does not list its processes\n");
      return kExitFailure;
    }
    const uint64_t seenAt = sys_.NowFileTime();
    for (const auto& p : procs) running_[p.pid] = Sighting(p, KeyOf(p.pid), seenAt);
    const uint64_t end = sys_.MonotonicMs() + uint64_t{inv_.seconds} * 1000;
    const std::wstring header = inv_.hasSeconds
                                    ? L"watching processes start and exit for " + std::to_wstring(inv_.seconds) + L" s\n"
                                    : std::wstring(L"watching processes start and exit until Ctrl+C\n");
    // JSON Lines stay pure: the header goes to standard error there.
    if (inv_.json) con_.Err(header);
    else con_.Out(header);
    while (!sys_.StopRequested() && (!inv_.hasSeconds || sys_.MonotonicMs() < end)) {
      Poll();
      ReportPending();
      sys_.SleepMs(kWatchPollMs);
    }
    return kExitOk;
  }

 private:
  struct Seen {
    uint64_t uid;
    std::wstring name;
    std::wstring path;  // the module's, once it reported the process
    uint64_t seenAt;    // the system time it was first seen at
    // While the key is clock-made: the process itself, so that a real key read later is its.
    std::unique_ptr<ProcessHold> hold;
  };
  struct Pending {
    uint32_t pid;
    uint64_t uid;
    std::wstring name;
    uint64_t firstSeenMs;
  };

  uint64_t KeyOf(uint32_t pid) {
    uint64_t uid = 0;
    env_.CalcProcessUid(pid, &uid);
    return uid;
  }

  Seen Sighting(const SystemProcess& p, uint64_t uid, uint64_t seenAt) {
    Seen seen{uid, p.name, L"", seenAt, nullptr};
    if (IsProvisionalKey(p.pid, uid)) seen.hold = sys_.HoldProcess(p.pid);
    return seen;
  }

  void Poll() {
    std::vector<SystemProcess> procs;
    if (!sys_.ListProcesses(procs)) return;
    std::set<uint32_t> present;
    const uint64_t seenAt = sys_.NowFileTime();
    for (const auto& p : procs) {
      present.insert(p.pid);
      const uint64_t uid = KeyOf(p.pid);
      auto it = running_.find(p.pid);
      if (it != running_.end()) {
        // The same key, or a clock-made one for a known id: the same process seen again.
        if (it->second.uid == uid || IsProvisionalKey(p.pid, uid)) continue;
        // A process just starting may not have its times yet: a clock-made key first, then
        // its real one. Held, the id is still its own; Wine stamps a starting process's
        // creation time after listing it, so that time alone cannot tell. Without a hold, a
        // creation time from before it was first seen names it.
        if (IsProvisionalKey(p.pid, it->second.uid) && (it->second.hold || (uid ^ p.pid) <= it->second.seenAt)) {
          Rekey(p.pid, it->second, uid);
          continue;
        }
        Ended(p.pid, it->second);  // the id has a new holder: the old one has ended
      }
      running_[p.pid] = Sighting(p, uid, seenAt);
      pending_.push_back({p.pid, uid, p.name, sys_.MonotonicMs()});
    }
    for (auto it = running_.begin(); it != running_.end();) {
      if (present.count(it->first)) {
        ++it;
        continue;
      }
      Ended(it->first, it->second);
      it = running_.erase(it);
    }
  }

  void Rekey(uint32_t pid, Seen& seen, uint64_t uid) {
    for (Pending& p : pending_)
      if (p.pid == pid && p.uid == seen.uid) p.uid = uid;
    seen.uid = uid;
    seen.hold.reset();
  }

  // A process gone before its start was reported: the start first, then the exit.
  void Ended(uint32_t pid, const Seen& seen) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->pid != pid || it->uid != seen.uid) continue;
      Pending p = *it;
      pending_.erase(it);
      const std::vector<ProcessEntry> chain = ChainByUid(env_, p.uid);
      const std::wstring path = chain.empty() || !chain.front().ProcessPath[0] ? p.name : FieldText(chain.front().ProcessPath);
      ReportStart(p, path, chain);
      break;
    }
    ReportExit(pid, seen);
  }

  void ReportPending() {
    for (auto it = pending_.begin(); it != pending_.end();) {
      // By key first: it still finds a process that has already ended.
      std::vector<ProcessEntry> chain = ChainByUid(env_, it->uid);
      if (chain.empty()) chain = ChainOf(env_, it->pid);
      const bool late = sys_.MonotonicMs() - it->firstSeenMs >= kWatchReportMs;
      if (chain.empty() && !late) {
        ++it;
        continue;
      }
      // The module's path, or the system's image name where the module has none.
      std::wstring path = chain.empty() ? std::wstring() : FieldText(chain.front().ProcessPath);
      if (path.empty()) path = it->name;
      auto seen = running_.find(it->pid);
      if (seen != running_.end() && seen->second.uid == it->uid && !chain.empty()) seen->second.path = path;
      ReportStart(*it, path, chain);
      it = pending_.erase(it);
    }
  }

  void ReportStart(const Pending& p, const std::wstring& path, const std::vector<ProcessEntry>& chain) {
    const std::wstring now = sys_.LocalTimeText(sys_.NowFileTime());
    std::vector<RecordState> states;
    for (const auto& c : chain) states.push_back(StateOf(env_, sys_, c.ProcessId, c.ProcessUid));
    if (inv_.json) {
      std::vector<std::wstring> entries;
      const uint32_t n = static_cast<uint32_t>(chain.size());
      for (uint32_t i = 0; i < n; ++i) entries.push_back(EntryJson(chain[i], ShownParentUid(chain.data(), n, i), states[i]));
      JsonObject o;
      o.String(L"Event", L"start").String(L"Time", now).Raw(L"ProcessId", JsonProcessId(p.pid));
      o.Raw(L"ProcessUid", JsonKey(p.uid)).String(L"ProcessPath", path).Bool(L"Reported", !chain.empty());
      o.Raw(L"Chain", JsonArray(entries));
      con_.Out(o.Text() + L"\n");
      return;
    }
    if (chain.empty()) {
      con_.Out(now + L"  new process " + std::to_wstring(p.pid) + L"  " + path +
               L"  (not reported by the monitor within 3 s)\n");
      return;
    }
    con_.Out(now + L"  new process " + std::to_wstring(p.pid) + L"  " + path + L"\n" + ChainLines(chain, states));
  }

  void ReportExit(uint32_t pid, const Seen& seen) {
    std::wstring path = seen.path;
    if (path.empty()) {
      auto d = std::make_unique<ProcessDetail>();
      if (env_.GetProcessDetailByUid(seen.uid, d.get()) == 0) path = FieldText(d->ProcessPath);
    }
    if (path.empty()) path = seen.name;
    const std::wstring now = sys_.LocalTimeText(sys_.NowFileTime());
    if (inv_.json) {
      JsonObject o;
      o.String(L"Event", L"exit").String(L"Time", now).Raw(L"ProcessId", JsonProcessId(pid));
      o.Raw(L"ProcessUid", JsonKey(seen.uid)).String(L"ProcessPath", path);
      con_.Out(o.Text() + L"\n");
      return;
    }
    con_.Out(now + L"  exited process " + std::to_wstring(pid) + L"  " + path + L"\n");
  }

  const Invocation& inv_;
  IProcessEnv& env_;
  HostSystem& sys_;
  Console& con_;
  std::map<uint32_t, Seen> running_;  // by id, as last seen
  std::vector<Pending> pending_;
};

// The first line of a command's usage text.
std::wstring UsageLines(Command c) {
  std::wstring usage = UsageText(c);
  std::wstring out;
  size_t pos = 0;
  while (pos < usage.size()) {
    size_t nl = usage.find(L'\n', pos);
    if (nl == std::wstring::npos) nl = usage.size();
    std::wstring line = usage.substr(pos, nl - pos);
    if (line.rfind(L"usage:", 0) != 0 && line.rfind(L"      ", 0) != 0) break;
    out += line + L"\n";
    pos = nl + 1;
  }
  return out;
}

}  // namespace

std::wstring ProcenvVersion() { return VEX_VERSION_TEXT; }

std::wstring VersionAnswer(const ModuleSession& session, bool json) {
  const std::wstring module = session.moduleVersion.empty() ? L"(no version resource)" : session.moduleVersion;
  if (json) {
    JsonObject o;
    o.String(L"ProcenvVersion", ProcenvVersion());
    if (session.moduleVersion.empty()) o.Null(L"ModuleVersion");
    else o.String(L"ModuleVersion", session.moduleVersion);
    return o.String(L"ModulePath", session.modulePath).Text() + L"\n";
  }
  return L"procenv " + ProcenvVersion() + L"\nVexProcessEnv.dll " + module + L"  " + session.modulePath + L"\n";
}

int ReportUsageError(const ParseOutcome& parsed, Console& con) {
  std::wstring who = parsed.command == Command::Help ? L"procenv" : std::wstring(L"procenv ") + CommandName(parsed.command);
  con.Err(who + L": " + parsed.error + L"\n" + UsageLines(parsed.command));
  return kExitUsage;
}

int RunCommand(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con, const ModuleSession& session) {
  switch (inv.command) {
    case Command::Chain:
      return Chain(inv, env, sys, con);
    case Command::List:
      return List(inv, env, sys, con);
    case Command::Detail:
      return Detail(inv, env, sys, con);
    case Command::Uid:
      return Uid(inv, env, sys, con);
    case Command::Find:
      return Find(inv, env, sys, con);
    case Command::Tree:
      return Tree(inv, env, sys, con);
    case Command::Watch:
      if (!session.monitorBound) {
        con.Err(L"procenv watch: the module runs without its action monitor and hears of no process that starts "
                L"or exits\n");
        return kExitInitFailed;
      }
      return Watcher(inv, env, sys, con).Run();
    case Command::Version:
      con.Out(VersionAnswer(session, inv.json));
      return kExitOk;
    case Command::Help:
    case Command::Shell:
      break;
  }
  con.Out(UsageText(inv.command));
  return kExitOk;
}

int RunShell(const std::function<bool(std::wstring&)>& readLine, IProcessEnv& env, HostSystem& sys,
             Console& con, const ModuleSession& session, bool interactive) {
  std::wstring line;
  bool first = true;
  int commands = 0, failed = 0, lastFailure = kExitOk;
  for (;;) {
    if (interactive) con.Out(L"procenv> ");
    if (!readLine(line)) break;
    // A file saved with a byte-order mark starts with U+FEFF.
    if (first && !line.empty() && line[0] == 0xFEFF) line.erase(0, 1);
    first = false;
    std::vector<std::wstring> args = SplitLine(line);
    if (args.empty()) continue;
    if (args.size() == 1 && (args[0] == L"exit" || args[0] == L"quit")) break;
    ParseOutcome parsed = ParseArguments(args, /*inShell=*/true);
    int code;
    if (!parsed.invocation) {
      code = ReportUsageError(parsed, con);
    } else if (parsed.invocation->help || parsed.invocation->command == Command::Help) {
      con.Out(UsageText(parsed.invocation->command));
      code = kExitOk;
    } else {
      code = RunCommand(*parsed.invocation, env, sys, con, session);
    }
    ++commands;
    if (code != kExitOk) {
      ++failed;
      lastFailure = code;
    }
    con.Out(L"procenv: end " + std::to_wstring(code) + L"\n");
  }
  if (failed == 0) return kExitOk;
  con.Err(L"procenv: " + std::to_wstring(failed) + L" of " + std::to_wstring(commands) + L" commands failed\n");
  return lastFailure;
}

}  // namespace procenv
