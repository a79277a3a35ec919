#include "procenv/arguments.h"

#include "procenv/numbers.h"

namespace procenv {

namespace {

struct CommandInfo {
  Command command;
  const wchar_t* name;
  const wchar_t* usage;
};

const CommandInfo kCommands[] = {
    {Command::Chain, L"chain",
     L"usage: procenv chain PID [--at TIME]\n"
     L"       procenv chain --uid UID\n"
     L"Prints the ancestor chain of a process as the JSON text the module returns: the process\n"
     L"first, then its parent, towards the oldest ancestor the module knows. By PID the module\n"
     L"starts at the live record of that id; by UID (a process key, also exited) at that record;\n"
     L"with --at at the record that held the id at that time. --json changes nothing: the answer\n"
     L"is the module's own JSON document.\n"},
    {Command::List, L"list",
     L"usage: procenv list PID [--at TIME] [--json]\n"
     L"       procenv list --uid UID [--json]\n"
     L"Prints the ancestor chain as a table of the fixed records: pid, key, parent pid, parent key\n"
     L"(where the module leaves it unset, the key of the next row, which is the parent's record),\n"
     L"the exit time of a record the module keeps as exited, image path, working directory and\n"
     L"command line. --json: one JSON array of the records under the module's field names, with\n"
     L"IsLive and ExitTime.\n"},
    {Command::Detail, L"detail",
     L"usage: procenv detail PID [--json]\n"
     L"       procenv detail --uid UID [--json]\n"
     L"       procenv detail PID --at TIME [--json]\n"
     L"Prints every field the module keeps about one process, labelled, then whether the record\n"
     L"is live and, if it has exited, when. PID alone asks for the live process with that id;\n"
     L"--uid for a process key, live or exited; --at for whichever process held the id at that\n"
     L"time. TIME is a FILETIME number (100 ns units since 1601-01-01 UTC) or local time\n"
     L"\"YYYY-MM-DD HH:MM:SS\"; a time not before now means now. --json: one JSON object.\n"},
    {Command::Uid, L"uid",
     L"usage: procenv uid PID [--json]\n"
     L"Prints the process key (ProcessUid) the system gives for the running process PID: the id\n"
     L"XOR its creation time. It is computed, not looked up. For an id that no process has, or a\n"
     L"process that cannot be opened, the module's key is made from the clock and names no\n"
     L"process: procenv then says so and exits with 1.\n"},
    {Command::Find, L"find",
     L"usage: procenv find PID PPID [--json]\n"
     L"Prints the key of the live process the module tracks with id PID and parent id PPID (or\n"
     L"with an unknown parent).\n"},
    {Command::Tree, L"tree",
     L"usage: procenv tree [--json | --dot]\n"
     L"Prints every running process under its ancestors as an indented tree. Ancestors that have\n"
     L"exited but that the module still keeps are marked [exited] with their exit time; running\n"
     L"processes the module does not track are marked [not tracked]. --json: JSON Lines, one\n"
     L"object per process in the same order; --dot: a Graphviz graph (dot -Tsvg), exited\n"
     L"ancestors drawn dashed in a box of their own.\n"},
    {Command::Watch, L"watch",
     L"usage: procenv watch [SECONDS] [--json]\n"
     L"Prints each process that starts, with its chain as soon as the module has it from the\n"
     L"monitor, and each process that exits, every line with its local date and time, until\n"
     L"SECONDS have passed or Ctrl+C. Processes are noticed by polling the system every 100 ms,\n"
     L"so one that lives shorter than that may be missed. --json: JSON Lines, one object per\n"
     L"event (\"Event\": \"start\" or \"exit\"). Needs the action monitor: without it, exit code 4.\n"},
    {Command::Shell, L"shell",
     L"usage: procenv shell\n"
     L"Reads commands from standard input, one per line, written as on the command line\n"
     L"(\"chain 1234\", \"detail 1234 --at 2024-03-05 07:08:09 --json\", \"exit\"), and answers\n"
     L"them all from one loaded module. The module keeps an exited process only while it is\n"
     L"loaded, so this is how to follow processes that end. After each answer the line\n"
     L"\"procenv: end N\" gives the command's exit code. A prompt is shown only when standard\n"
     L"input is a console. The shell exits with 0 when every command answered 0, otherwise with\n"
     L"the exit code of the last that failed, and says how many failed.\n"},
    {Command::Version, L"version",
     L"usage: procenv --version [--json]\n"
     L"Prints procenv's version and the version of the module it loads (from the module's\n"
     L"version resource), with the module's path.\n"},
};

const wchar_t kGeneralUsage[] =
    L"usage: procenv [--module PATH] COMMAND [ARGUMENTS] [--json] [--wait SECONDS]\n"
    L"       procenv --version\n"
    L"\n"
    L"Loads VexProcessEnv.dll (from procenv's own folder, or PATH), starts it and asks it about\n"
    L"the processes of this machine.\n"
    L"\n"
    L"commands:\n"
    L"  chain PID [--at TIME] | --uid UID   ancestor chain as JSON\n"
    L"  list PID [--at TIME] | --uid UID    ancestor chain as a table\n"
    L"  detail PID [--at TIME] | --uid UID  everything the module keeps about one process\n"
    L"  uid PID                             the key of a running process\n"
    L"  find PID PPID                       the key of a tracked live process with that parent\n"
    L"  tree [--dot]                        running processes with their ancestry\n"
    L"  watch [SECONDS]                     processes as they start and exit\n"
    L"  shell                               commands from standard input, one loaded module\n"
    L"  help [COMMAND]                      this text, or a command's\n"
    L"\n"
    L"options:\n"
    L"  --module PATH   the module to load instead of the one beside procenv.exe\n"
    L"  --json          the answer as JSON (JSON Lines for tree and watch), with the module's\n"
    L"                  field names, for scripts and jq\n"
    L"  --wait SECONDS  for chain, list, detail and find: ask again until the module has an\n"
    L"                  answer or the time is up (a new process reaches it through the monitor)\n"
    L"  --at TIME       for chain, list and detail: the process that held the id at TIME, a\n"
    L"                  FILETIME number or local \"YYYY-MM-DD HH:MM:SS\"\n"
    L"  --version       procenv's version and the module's\n"
    L"  --help          usage of a command\n"
    L"\n"
    L"exit codes: 0 answered; 1 the module has no such process; 2 bad arguments;\n"
    L"            3 the module cannot be loaded; 4 watch without the action monitor;\n"
    L"            5 other failure\n";

const CommandInfo* FindCommand(const std::wstring& name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

bool IsDateText(const std::wstring& s) {
  return s.size() == 10 && s[4] == L'-' && s[7] == L'-';
}
bool IsClockText(const std::wstring& s) {
  return s.size() == 8 && s[2] == L':' && s[5] == L':';
}

class Parser {
 public:
  Parser(const std::vector<std::wstring>& args, bool inShell) : args_(args), inShell_(inShell) {}

  ParseOutcome Run() {
    Invocation inv;
    bool haveCommand = false;
    std::vector<std::wstring> positional;
    bool waitGiven = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::wstring& a = args_[i];
      if (a == L"--help" || a == L"-h" || a == L"/?") {
        inv.help = true;
      } else if (a == L"--json") {
        inv.json = true;
      } else if (a == L"--dot") {
        inv.dot = true;
      } else if (a == L"--version") {
        if (haveCommand) return Fail(inv.command, L"--version goes alone, before or without a command");
        inv.command = Command::Version;
        haveCommand = true;
      } else if (a == L"--module") {
        if (inShell_) return Fail(inv.command, L"--module is given when the shell starts, not per command");
        if (i + 1 >= args_.size() || args_[i + 1].empty()) return Fail(inv.command, L"--module needs a path");
        inv.modulePath = args_[++i];
      } else if (a == L"--uid") {
        if (i + 1 >= args_.size()) return Fail(inv.command, L"--uid needs a process key");
        auto uid = ParseProcessUid(args_[++i]);
        if (!uid) return Fail(inv.command, L"not a process key: \"" + args_[i] + L"\"");
        inv.byUid = true;
        inv.uid = *uid;
      } else if (a == L"--at") {
        if (i + 1 >= args_.size()) return Fail(inv.command, L"--at needs a time");
        std::wstring text = args_[++i];
        // "--at 2024-03-05 07:08:09" unquoted arrives as two arguments.
        if (IsDateText(text) && i + 1 < args_.size() && IsClockText(args_[i + 1])) text += L" " + args_[++i];
        auto at = ParseTimeArgument(text);
        if (!at)
          return Fail(inv.command, L"not a time: \"" + text +
                                       L"\" (a FILETIME number or local \"YYYY-MM-DD HH:MM:SS\")");
        inv.hasAt = true;
        inv.at = *at;
      } else if (a == L"--wait") {
        if (i + 1 >= args_.size()) return Fail(inv.command, L"--wait needs a number of seconds");
        auto s = ParseProcessId(args_[++i]);
        if (!s) return Fail(inv.command, L"not a number of seconds: \"" + args_[i] + L"\"");
        inv.waitSeconds = *s;
        waitGiven = true;
      } else if (a.size() > 1 && a[0] == L'-' && a[1] == L'-') {
        return Fail(inv.command, L"unknown option " + a);
      } else if (!haveCommand) {
        if (a == L"help") {
          inv.command = Command::Help;
          inv.help = true;
        } else {
          const CommandInfo* info = FindCommand(a);
          if (!info || info->command == Command::Version) return Fail(Command::Help, L"unknown command \"" + a + L"\"");
          inv.command = info->command;
        }
        haveCommand = true;
      } else {
        positional.push_back(a);
      }
    }

    if (inv.command == Command::Help) {
      // "help chain" asks for the usage of chain.
      if (!positional.empty()) {
        const CommandInfo* info = FindCommand(positional[0]);
        if (!info) return Fail(Command::Help, L"unknown command \"" + positional[0] + L"\"");
        inv.command = info->command;
      }
      inv.help = true;
      return Ok(inv);
    }
    if (inv.help) return Ok(inv);
    if (inShell_ && inv.command == Command::Shell) return Fail(inv.command, L"already in the shell");

    const Command c = inv.command;
    const bool lookup = c == Command::Chain || c == Command::List || c == Command::Detail || c == Command::Find;
    if (waitGiven && !lookup) return Fail(c, L"--wait applies to chain, list, detail and find only");
    if (inv.byUid && !(c == Command::Chain || c == Command::List || c == Command::Detail))
      return Fail(c, L"--uid applies to chain, list and detail only");
    if (inv.hasAt && !(c == Command::Chain || c == Command::List || c == Command::Detail))
      return Fail(c, L"--at applies to chain, list and detail only");
    if (inv.dot && c != Command::Tree) return Fail(c, L"--dot applies to tree only");
    if (inv.dot && inv.json) return Fail(c, L"give either --json or --dot, not both");
    if (inv.json && c == Command::Shell) return Fail(c, L"--json goes on each command inside the shell");

    switch (c) {
      case Command::Chain:
      case Command::List:
      case Command::Detail:
        if (inv.byUid) {
          if (!positional.empty()) return Fail(c, L"give either a process id or --uid, not both");
          if (inv.hasAt) return Fail(c, L"--at goes with a process id, not with --uid");
          break;
        }
        if (positional.size() != 1) return Fail(c, L"expected one process id");
        if (!ReadPid(positional[0], inv.pid)) return Fail(c, L"not a process id: \"" + positional[0] + L"\"");
        break;
      case Command::Uid:
        if (positional.size() != 1) return Fail(c, L"expected one process id");
        if (!ReadPid(positional[0], inv.pid)) return Fail(c, L"not a process id: \"" + positional[0] + L"\"");
        break;
      case Command::Find:
        if (positional.size() != 2) return Fail(c, L"expected a process id and a parent process id");
        if (!ReadPid(positional[0], inv.pid)) return Fail(c, L"not a process id: \"" + positional[0] + L"\"");
        if (!ReadPid(positional[1], inv.parentPid))
          return Fail(c, L"not a parent process id: \"" + positional[1] + L"\"");
        break;
      case Command::Watch:
        if (positional.size() > 1) return Fail(c, L"expected at most a number of seconds");
        if (positional.size() == 1) {
          auto s = ParseProcessId(positional[0]);
          if (!s || *s == 0) return Fail(c, L"not a number of seconds: \"" + positional[0] + L"\"");
          inv.hasSeconds = true;
          inv.seconds = *s;
        }
        break;
      case Command::Tree:
      case Command::Shell:
      case Command::Version:
        if (!positional.empty()) return Fail(c, L"takes no arguments");
        break;
      case Command::Help:
        break;
    }
    return Ok(inv);
  }

 private:
  static bool ReadPid(const std::wstring& text, uint32_t& out) {
    auto v = ParseProcessId(text);
    if (!v) return false;
    out = *v;
    return true;
  }
  static ParseOutcome Ok(const Invocation& inv) {
    ParseOutcome o;
    o.invocation = inv;
    o.command = inv.command;
    return o;
  }
  static ParseOutcome Fail(Command c, std::wstring message) {
    ParseOutcome o;
    o.command = c;
    o.error = std::move(message);
    return o;
  }

  const std::vector<std::wstring>& args_;
  bool inShell_;
};

}  // namespace

ParseOutcome ParseArguments(const std::vector<std::wstring>& args, bool inShell) {
  return Parser(args, inShell).Run();
}

std::vector<std::wstring> SplitLine(const std::wstring& line) {
  std::vector<std::wstring> out;
  std::wstring current;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    wchar_t ch = line[i];
    if (ch == L'\\' && i + 1 < line.size() && line[i + 1] == L'"') {
      current += L'"';
      inWord = true;
      ++i;
    } else if (ch == L'"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n')) {
      if (inWord) out.push_back(current);
      current.clear();
      inWord = false;
    } else {
      current += ch;
      inWord = true;
    }
  }
  if (inWord) out.push_back(current);
  return out;
}

const wchar_t* CommandName(Command c) {
  for (const auto& info : kCommands)
    if (info.command == c) return info.name;
  return L"help";
}

std::wstring UsageText(Command c) {
  for (const auto& info : kCommands)
    if (info.command == c) return info.usage;
  return kGeneralUsage;
}

}  // namespace procenv
