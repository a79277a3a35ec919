// procenv's command line on any arguments (zero bytes separate them), and a shell line split
// like one. Beyond the sanitizers: every outcome is either an invocation or an error with its
// text; a shell line never gets a module path or a nested shell (only their usage); plain words
// joined by blanks
// split back into the same words.
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "procenv/arguments.h"

using namespace procenv;

namespace {

// Bytes as characters; a few stand for whole words the parser knows, so the commands and
// options turn up often.
const wchar_t* const kWords[] = {L"chain", L"list",   L"detail", L"uid",   L"find",  L"tree",    L"watch", L"shell",
                                 L"--uid", L"--at",   L"--wait", L"--module", L"--json", L"--dot", L"--help", L"-h",
                                 L"0x",    L"1601-01-01 00:00:00", L"version", L"--version"};

std::wstring Text(const uint8_t* p, const uint8_t* end) {
  std::wstring s;
  for (; p < end; ++p) {
    if (*p >= 0xE0) s += kWords[(*p - 0xE0) % (sizeof(kWords) / sizeof(kWords[0]))];
    else s.push_back(static_cast<wchar_t>(*p));
  }
  return s;
}

void Check(const ParseOutcome& o, bool inShell) {
  if (o.invocation.has_value() == !o.error.empty()) abort();
  if (CommandName(o.command) == nullptr || UsageText(o.command).empty()) abort();
  // (Asking for the usage of shell inside the shell is answered with the usage.)
  if (o.invocation && inShell && !o.invocation->help &&
      (o.invocation->command == Command::Shell || !o.invocation->modulePath.empty()))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::wstring> args;
  const uint8_t* start = data;
  for (const uint8_t* p = data; p <= data + size; ++p) {
    if (p == data + size || *p == 0) {
      args.push_back(Text(start, p));
      start = p + 1;
    }
  }
  for (bool inShell : {false, true}) Check(ParseArguments(args, inShell), inShell);

  // The same bytes as one shell line.
  const std::wstring line = Text(data, data + size);
  const std::vector<std::wstring> words = SplitLine(line);
  Check(ParseArguments(words, true), true);
  bool plain = true;
  for (const std::wstring& a : args) plain = plain && !a.empty() && a.find_first_of(L" \t\"\\\r\n\v\f") == std::wstring::npos;
  if (plain && !args.empty()) {
    std::wstring joined;
    for (const std::wstring& a : args) joined += (joined.empty() ? L"" : L" ") + a;
    if (SplitLine(joined) != args) abort();
  }
  return 0;
}
