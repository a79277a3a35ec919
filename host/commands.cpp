#include "host/commands.h"

#include <map>
#include <memory>
#include <set>

#include "host/tree_view.h"
#include "host/result_format.h"
#include "host/text_table.h"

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

// Releases a block the module handed out through the module's own FreeResult.
struct ResultBlock {
  IProcessEnv& env;
  void* block;
  ~ResultBlock() { env.FreeResult(block); }
};

int Chain(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  wchar_t* json = nullptr;
  int32_t r = AskWithWait(inv, sys, [&] {
    return inv.byUid ? env.GetProcessChainJsonByUid(inv.uid, &json) : env.GetProcessChainJson(inv.pid, &json);
  });
  ResultBlock hold{env, json};
  if (r != 0) return NotFound(con, inv.byUid ? Subject(inv) : L"a live " + Subject(inv));
  if (!json) {
    con.Err(L"procenv: the module reported success without a result\n");
    return kExitFailure;
  }
  con.Out(json);
  return kExitOk;
}

int List(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  ProcessEntryList* list = nullptr;
  int32_t r = AskWithWait(inv, sys, [&] {
    return inv.byUid ? env.GetProcessChainListByUid(inv.uid, &list) : env.GetProcessChainList(inv.pid, &list);
  });
  ResultBlock hold{env, list};
  if (r != 0) return NotFound(con, inv.byUid ? Subject(inv) : L"a live " + Subject(inv));
  if (!list || list->Count == 0) {
    con.Err(L"procenv: the module reported success without a result\n");
    return kExitFailure;
  }
  con.Out(RenderEntryTable(list->Entries, list->Count));
  return kExitOk;
}

int Detail(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  uint64_t at = 0;
  if (inv.hasAt) {
    if (inv.at.isLocalText) {
      auto utc = sys.LocalToUtc(CalendarToFileTimeUnits(inv.at.local));
      if (!utc) {
        con.Err(L"procenv: cannot convert " + FormatCalendar(inv.at.local) + L" from local time\n");
        return kExitFailure;
      }
      at = *utc;
    } else {
      at = inv.at.fileTime;
    }
  }
  auto detail = std::make_unique<ProcessDetail>();  // value-initialised: zero-filled
  int32_t r = AskWithWait(inv, sys, [&] {
    if (inv.byUid) return env.GetProcessDetailByUid(inv.uid, detail.get());
    if (inv.hasAt) return env.GetProcessDetailAtTime(inv.pid, at, detail.get());
    return env.GetProcessDetail(inv.pid, detail.get());
  });
  if (r != 0) {
    if (inv.byUid) return NotFound(con, Subject(inv));
    if (inv.hasAt) return NotFound(con, L"a process that held id " + std::to_wstring(inv.pid) +
                                            L" at FILETIME " + std::to_wstring(at));
    return NotFound(con, L"a live " + Subject(inv));
  }
  con.Out(RenderLabelled(DetailFields(*detail)));
  return kExitOk;
}

int Uid(const Invocation& inv, IProcessEnv& env, Console& con) {
  uint64_t uid = 0;
  if (env.CalcProcessUid(inv.pid, &uid) != 0) {
    con.Err(L"procenv: the module computed no key for process " + std::to_wstring(inv.pid) + L"\n");
    return kExitFailure;
  }
  con.Out(std::to_wstring(uid) + L"\n");
  return kExitOk;
}

int Find(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  uint64_t uid = 0;
  int32_t r = AskWithWait(inv, sys, [&] { return env.FindProcessUid(inv.pid, inv.parentPid, &uid); });
  if (r != 0)
    return NotFound(con, L"a live process " + std::to_wstring(inv.pid) + L" with parent " +
                             std::to_wstring(inv.parentPid));
  con.Out(std::to_wstring(uid) + L"\n");
  return kExitOk;
}

// A chain list the module hands out, as nodes; empty when it does not track the process.
template <typename Ask>
std::vector<ChainNode> ChainFrom(IProcessEnv& env, Ask&& ask) {
  ProcessEntryList* list = nullptr;
  std::vector<ChainNode> out;
  if (ask(&list) == 0 && list) out = ChainNodes(list->Entries, list->Count);
  env.FreeResult(list);
  return out;
}

std::vector<ChainNode> ChainOf(IProcessEnv& env, uint32_t pid) {
  return ChainFrom(env, [&](ProcessEntryList** list) { return env.GetProcessChainList(pid, list); });
}

std::vector<ChainNode> ChainByUid(IProcessEnv& env, uint64_t uid) {
  return ChainFrom(env, [&](ProcessEntryList** list) { return env.GetProcessChainListByUid(uid, list); });
}

int Tree(IProcessEnv& env, HostSystem& sys, Console& con) {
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
    r.chain = ChainOf(env, p.pid);
    running.push_back(std::move(r));
  }
  con.Out(RenderProcessForest(BuildProcessForest(running)));
  return kExitOk;
}

std::wstring ChainLine(const std::vector<ChainNode>& chain) {
  TextTable t;
  t.AddColumn(L"   PID", TextTable::Align::Right);
  t.AddColumn(L"UID", TextTable::Align::Right);
  t.AddColumn(L"PPID", TextTable::Align::Right);
  t.AddColumn(L"PATH");
  for (const auto& c : chain)
    t.AddRow({std::to_wstring(c.pid), std::to_wstring(c.uid), ParentPidText(c.parentPid), c.path});
  return t.Render();
}

// The key the module makes for a process it cannot open: both halves of the "creation time"
// hold the same clock seconds, so it changes every second and tells no instance apart.
bool IsProvisionalKey(uint32_t pid, uint64_t uid) {
  const uint64_t t = uid ^ pid;
  return (t >> 32) == (t & 0xFFFFFFFFu) && t != ~uint64_t{0};
}

int Watch(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  struct Pending {
    uint32_t pid;
    uint64_t uid;
    std::wstring name;
    uint64_t firstSeenMs;
  };
  std::set<std::pair<uint32_t, uint64_t>> known;
  std::set<uint32_t> knownPids;
  std::vector<SystemProcess> procs;
  if (!sys.ListProcesses(procs)) {
    con.Err(L"procenv: the system does not list its processes\n");
    return kExitFailure;
  }
  for (const auto& p : procs) {
    uint64_t uid = 0;
    env.CalcProcessUid(p.pid, &uid);
    known.insert({p.pid, uid});
    knownPids.insert(p.pid);
  }
  const uint64_t start = sys.MonotonicMs();
  const uint64_t end = start + uint64_t{inv.seconds} * 1000;
  con.Out(inv.hasSeconds ? L"watching for new processes for " + std::to_wstring(inv.seconds) + L" s\n"
                         : std::wstring(L"watching for new processes until Ctrl+C\n"));
  std::vector<Pending> pending;
  while (!sys.StopRequested() && (!inv.hasSeconds || sys.MonotonicMs() < end)) {
    procs.clear();
    if (sys.ListProcesses(procs)) {
      for (const auto& p : procs) {
        uint64_t uid = 0;
        env.CalcProcessUid(p.pid, &uid);
        // A known id with a clock-made key is the same process seen again, not a new one.
        if (IsProvisionalKey(p.pid, uid) && knownPids.count(p.pid)) continue;
        knownPids.insert(p.pid);
        if (known.insert({p.pid, uid}).second) pending.push_back({p.pid, uid, p.name, sys.MonotonicMs()});
      }
    }
    for (auto it = pending.begin(); it != pending.end();) {
      // By key first: it still finds a process that has already ended.
      std::vector<ChainNode> chain = ChainByUid(env, it->uid);
      if (chain.empty()) chain = ChainOf(env, it->pid);
      if (!chain.empty()) {
        // The module's path, or the system's image name where the module has none.
        const std::wstring& path = chain.front().path.empty() ? it->name : chain.front().path;
        con.Out(sys.ClockText() + L"  new process " + std::to_wstring(it->pid) + L"  " + path + L"\n" +
                ChainLine(chain));
        it = pending.erase(it);
      } else if (sys.MonotonicMs() - it->firstSeenMs >= kWatchReportMs) {
        con.Out(sys.ClockText() + L"  new process " + std::to_wstring(it->pid) + L"  " + it->name +
                L"  (not reported by the monitor within 3 s)\n");
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    sys.SleepMs(kWatchPollMs);
  }
  return kExitOk;
}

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

int ReportUsageError(const ParseOutcome& parsed, Console& con) {
  std::wstring who = parsed.command == Command::Help ? L"procenv" : std::wstring(L"procenv ") + CommandName(parsed.command);
  con.Err(who + L": " + parsed.error + L"\n" + UsageLines(parsed.command));
  return kExitUsage;
}

int RunCommand(const Invocation& inv, IProcessEnv& env, HostSystem& sys, Console& con) {
  switch (inv.command) {
    case Command::Chain:
      return Chain(inv, env, sys, con);
    case Command::List:
      return List(inv, env, sys, con);
    case Command::Detail:
      return Detail(inv, env, sys, con);
    case Command::Uid:
      return Uid(inv, env, con);
    case Command::Find:
      return Find(inv, env, sys, con);
    case Command::Tree:
      return Tree(env, sys, con);
    case Command::Watch:
      return Watch(inv, env, sys, con);
    case Command::Help:
    case Command::Shell:
      break;
  }
  con.Out(UsageText(inv.command));
  return kExitOk;
}

int RunShell(const std::function<bool(std::wstring&)>& readLine, IProcessEnv& env, HostSystem& sys,
             Console& con) {
  std::wstring line;
  while (readLine(line)) {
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
      code = RunCommand(*parsed.invocation, env, sys, con);
    }
    con.Out(L"procenv: end " + std::to_wstring(code) + L"\n");
  }
  return kExitOk;
}

}  // namespace procenv
