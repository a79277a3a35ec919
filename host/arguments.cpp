#include "host/arguments.h"

#include "host/numbers.h"

namespace procenv {

namespace {

// Both texts are string literals, so pointers taken from an entry stay valid for the whole run.
struct CommandInfo {
  Command command;
  const wchar_t* name;
  const wchar_t* usage;
};

const CommandInfo kCommands[] = {
    {Command::Chain, L"chain",
     L"usage: procenv chain PID\n"
     L"       procenv chain --uid UID\n"
     L"Prints the ancestor chain of a process as the JSON text the module returns: the process\n"
     L"first, then its parent, towards the oldest ancestor the module knows. By PID the module\n"
     L"starts at the live record of that id; by UID (a process key, also exited) at that record.\n"},
    {Command::List, L"list",
     L"usage: procenv list PID\n"
     L"       procenv list --uid UID\n"
     L"Prints the ancestor chain as a table of the fixed records: pid, key, parent pid, parent key\n"
     L"(filled by the lookup by key only), image path, working directory and command line.\n"},
    {Command::Detail, L"detail",
     L"usage: procenv detail PID\n"
     L"       procenv detail --uid UID\n"
     L"       procenv detail PID --at TIME\n"
     L"Prints every field the module keeps about one process, labelled. PID alone asks for the\n"
     L"live process with that id; --uid for a process key, live or exited; --at for whichever\n"
     L"process held the id at that time. TIME is a FILETIME number (100 ns units since\n"
     L"1601-01-01 UTC) or local time \"YYYY-MM-DD HH:MM:SS\"; a time not before now means now.\n"},
    {Command::Uid, L"uid",
     L"usage: procenv uid PID\n"
     L"Prints the process key (ProcessUid) the system gives for the running process PID: the id\n"
     L"XOR its creation time. It is computed, not looked up; an id no process has gets a key made\n"
     L"from the current time.\n"},
    {Command::Find, L"find",
     L"usage: procenv find PID PPID\n"
     L"Prints the key of the live process the module tracks with id PID and parent id PPID (or\n"
     L"with an unknown parent).\n"},
    {Command::Tree, L"tree",
     L"usage: procenv tree\n"
     L"Prints every running process under its ancestors as an indented tree. Ancestors that have\n"
     L"exited but that the module still keeps are marked [exited]; running processes the module\n"
     L"does not track are marked [not tracked].\n"},
    {Command::Watch, L"watch",
     L"usage: procenv watch [SECONDS]\n"
     L"Prints each new process with its chain as soon as the module has it from the monitor, until\n"
     L"SECONDS have passed or Ctrl+C. New processes are noticed by polling the system every\n"
     L"100 ms, so one that lives shorter than that may be missed.\n"},
    {Command::Shell, L"shell",
     L"usage: procenv shell\n"
     L"Reads commands from standard input, one per line, written as on the command line\n"
     L"(\"chain 1234\", \"detail 1234 --at 2024-03-05 07:08:09\", \"exit\"), and answers them all\n"
     L"from one loaded module. The module keeps an exited process only while it is loaded, so this\n"
     L"is how to follow processes that end. After each answer the line \"procenv: end N\" gives\n"
     L"the command's exit code.\n"},
};

const wchar_t kGeneralUsage[] =
    L"usage: procenv [--module PATH] COMMAND [ARGUMENTS] [--wait SECONDS]\n"
    L"\n"
    L"Loads VexProcessEnv.dll (from procenv's own folder, or PATH), starts it and asks it about\n"
    L"the processes of this machine.\n"
    L"\n"
    L"commands:\n"
    L"  chain PID | --uid UID          ancestor chain as JSON\n"
    L"  list PID | --uid UID           ancestor chain as a table\n"
    L"  detail PID [--at TIME] | --uid UID\n"
    L"                                 everything the module keeps about one process\n"
    L"  uid PID                        the key of a running process\n"
    L"  find PID PPID                  the key of a tracked live process with that parent\n"
    L"  tree                           running processes with their ancestry\n"
    L"  watch [SECONDS]                new processes with their chains as they start\n"
    L"  shell                          commands from standard input against one loaded module\n"
    L"  help [COMMAND]                 this text, or a command's\n"
    L"\n"
    L"options:\n"
    L"  --module PATH   the module to load instead of the one beside procenv.exe\n"
    L"  --wait SECONDS  for chain, list, detail and find: ask again until the module has an\n"
    L"                  answer or the time is up (a new process reaches it through the monitor)\n"
    L"  --help          usage of a command\n"
    L"\n"
    L"exit codes: 0 answered; 1 the module has no such process; 2 bad arguments;\n"
    L"            3 the module cannot be loaded; 4 the module did not start; 5 other failure\n";

// The match is exact and case-sensitive, so "Chain" is not found. Null means no such command, and
// callers must test for it before using the entry.
const CommandInfo* FindCommand(const std::wstring& name) {
  for (const auto& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Looks at the shape only: "abcd-ef-gh" passes too, and ParseTimeArgument decides whether it is a
// time. The size test comes first so that the fixed indexes stay in range.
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
          if (!info) return Fail(Command::Help, L"unknown command \"" + a + L"\"");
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
    if (inv.hasAt && c != Command::Detail) return Fail(c, L"--at applies to detail only");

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
        if (!positional.empty()) return Fail(c, L"takes no arguments");
        break;
      case Command::Help:
        break;
    }
    return Ok(inv);
  }

 private:
  // On failure the target keeps its old value, and the caller words the message, since it knows
  // which id was meant.
  static bool ReadPid(const std::wstring& text, uint32_t& out) {
    auto v = ParseProcessId(text);
    if (!v) return false;
    out = *v;
    return true;
  }
  // The command is repeated outside the invocation so that callers can read it the same way for a
  // success and for an error.
  static ParseOutcome Ok(const Invocation& inv) {
    ParseOutcome o;
    o.invocation = inv;
    o.command = inv.command;
    return o;
  }
  // Leaves the invocation empty. The message must not be empty: an outcome holds either an
  // invocation or an error text, never both or neither, and arguments_fuzz aborts otherwise.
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

// The temporary parser is gone when the statement ends, so its reference to args never outlives
// the caller's vector.
ParseOutcome ParseArguments(const std::vector<std::wstring>& args, bool inShell) {
  return Parser(args, inShell).Run();
}

// Splits at blanks outside quotes and drops the quotes: detail 12 --at "2024-03-05 07:08:09" gives
// four words, the last with its blank inside. Quotes may open in mid-word, so a"b c"d becomes the
// single word ab cd. A quote left open runs to the end of the line.
std::vector<std::wstring> SplitLine(const std::wstring& line) {
  std::vector<std::wstring> out;
  std::wstring current;
  bool inWord = false, quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    wchar_t ch = line[i];
    // A backslash is special only right before a quote, which it makes literal; elsewhere it is
    // kept, so C:\dir\a.dll needs no doubling. This test must precede the plain quote test, and
    // the extra increment skips the quote so that it does not toggle quoting.
    if (ch == L'\\' && i + 1 < line.size() && line[i + 1] == L'"') {
      current += L'"';
      inWord = true;
      ++i;
    } else if (ch == L'"') {
      quoted = !quoted;
      inWord = true;
    } else if (!quoted && (ch == L' ' || ch == L'\t' || ch == L'\r' || ch == L'\n')) {
      // Tests inWord, not whether current has text: a run of blanks adds nothing, while a pair of
      // quotes with nothing between them adds an empty word.
      if (inWord) out.push_back(current);
      current.clear();
      inWord = false;
    } else {
      current += ch;
      inWord = true;
    }
  }
  // The last word usually has no blank after it to push it out.
  if (inWord) out.push_back(current);
  return out;
}

// Never returns null: Help, which has no table entry, gets the fallback name.
const wchar_t* CommandName(Command c) {
  for (const auto& info : kCommands)
    if (info.command == c) return info.name;
  return L"help";
}

// A command in the table gets its own usage; Help gets the general text.
std::wstring UsageText(Command c) {
  for (const auto& info : kCommands)
    if (info.command == c) return info.usage;
  return kGeneralUsage;
}

}  // namespace procenv
