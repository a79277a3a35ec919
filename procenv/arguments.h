// The command line of procenv: which question, about which process, against which module.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "procenv/time_arg.h"

namespace procenv {

enum class Command { Help, Chain, List, Detail, Uid, Find, Tree, Watch, Shell, Version };

struct Invocation {
  Command command = Command::Help;
  bool help = false;  // print the usage of `command` (the general one for Help)
  std::wstring modulePath;  // empty: VexProcessEnv.dll beside procenv.exe
  uint32_t pid = 0;
  uint32_t parentPid = 0;  // find
  bool byUid = false;
  uint64_t uid = 0;
  bool json = false;   // --json: one JSON document per answer (JSON Lines for tree and watch)
  bool dot = false;    // tree --dot: a Graphviz graph
  bool hasAt = false;  // chain, list and detail --at
  TimeArgument at;
  uint32_t waitSeconds = 0;  // --wait: retry a lookup that finds nothing until this much time has passed
  bool hasSeconds = false;   // watch SECONDS
  uint32_t seconds = 0;
};

struct ParseOutcome {
  std::optional<Invocation> invocation;
  Command command = Command::Help;  // the command the error belongs to, for its usage line
  std::wstring error;
};

// The arguments after the program name. In a shell line (`inShell`) --module and shell are refused.
ParseOutcome ParseArguments(const std::vector<std::wstring>& args, bool inShell = false);

// One line of shell input split like a command line: blanks separate, double quotes group,
// a backslash before a double quote makes it literal.
std::vector<std::wstring> SplitLine(const std::wstring& line);

const wchar_t* CommandName(Command c);
std::wstring UsageText(Command c);  // the --help text of one command, or the general one for Help

}  // namespace procenv
