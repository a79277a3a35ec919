// Command lines, numbers and times as an analyst types them.
#include <gtest/gtest.h>

#include <cwchar>

#include "procenv/arguments.h"
#include "procenv/numbers.h"
#include "procenv/time_arg.h"

using namespace procenv;

namespace {

std::vector<std::wstring> Words(const std::wstring& line) { return SplitLine(line); }

TEST(ProcenvNumbers, ProcessIdsAndKeys) {
  struct Case {
    const wchar_t* text;
    bool pidOk;
    uint32_t pid;
    bool uidOk;
    uint64_t uid;
  };
  const Case cases[] = {
      {L"0", true, 0, true, 0},
      {L"1234", true, 1234, true, 1234},
      {L"0x1F", true, 31, true, 31},
      {L"4294967295", true, 0xFFFFFFFFu, true, 0xFFFFFFFFull},
      {L"4294967296", false, 0, true, 0x100000000ull},
      {L"18446744073709551615", false, 0, true, ~0ull},
      {L"18446744073709551616", false, 0, false, 0},  // overflow is refused, not wrapped
      {L"-1", false, 0, true, ~0ull},                  // the signed form the JSON prints
      {L"-5", false, 0, true, ~0ull - 4},
      {L"-9223372036854775808", false, 0, true, 0x8000000000000000ull},
      {L"-9223372036854775809", false, 0, false, 0},
      {L"-0", false, 0, false, 0},
      {L"", false, 0, false, 0},
      {L"12a", false, 0, false, 0},
      {L" 12", false, 0, false, 0},
      {L"0x", false, 0, false, 0},
      {L"+3", false, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << std::string(c.text, c.text + wcslen(c.text)) << "\"");
    auto pid = ParseProcessId(c.text);
    ASSERT_EQ(pid.has_value(), c.pidOk);
    if (pid) {
      EXPECT_EQ(*pid, c.pid);
    }
    auto uid = ParseProcessUid(c.text);
    ASSERT_EQ(uid.has_value(), c.uidOk);
    if (uid) {
      EXPECT_EQ(*uid, c.uid);
    }
  }
}

TEST(ProcenvTimes, LocalTextIsValidatedAsACalendarDate) {
  struct Case {
    const wchar_t* text;
    bool ok;
  };
  const Case cases[] = {
      {L"2024-03-05 07:08:09", true},  {L"2024-03-05T07:08:09", true}, {L"2024-02-29 00:00:00", true},
      {L"2023-02-29 00:00:00", false}, {L"1900-02-29 00:00:00", false}, {L"2000-02-29 23:59:59", true},
      {L"2024-04-31 00:00:00", false}, {L"2024-13-01 00:00:00", false}, {L"2024-00-10 00:00:00", false},
      {L"2024-01-01 24:00:00", false}, {L"2024-01-01 23:60:00", false}, {L"2024-01-01 23:59:60", false},
      {L"1600-12-31 23:59:59", false}, {L"1601-01-01 00:00:00", true},  {L"2024-3-5 07:08:09", false},
      {L"2024-03-05 07:08", false},    {L"2024/03/05 07:08:09", false}, {L"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text \"" << std::string(c.text, c.text + wcslen(c.text)) << "\"");
    EXPECT_EQ(ParseLocalTimeText(c.text).has_value(), c.ok);
  }
}

TEST(ProcenvTimes, TimeArgumentIsANumberOrLocalText) {
  auto number = ParseTimeArgument(L"133000000000000000");
  ASSERT_TRUE(number);
  EXPECT_FALSE(number->isLocalText);
  EXPECT_EQ(number->fileTime, 133000000000000000ull);
  auto local = ParseTimeArgument(L"2024-03-05 07:08:09");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->isLocalText);
  EXPECT_EQ(FormatCalendar(local->local), L"2024-03-05 07:08:09");
  EXPECT_FALSE(ParseTimeArgument(L"yesterday"));
}

TEST(ProcenvArguments, AcceptedCommandLines) {
  struct Case {
    const wchar_t* line;
    Command command;
    uint32_t pid;
    bool byUid;
    uint64_t uid;
    bool hasAt;
    uint32_t wait;
    const wchar_t* module;
    bool json = false;
    bool dot = false;
  };
  const Case cases[] = {
      {L"chain 1234", Command::Chain, 1234, false, 0, false, 0, L""},
      {L"chain 1234 --at 5", Command::Chain, 1234, false, 0, true, 0, L""},
      {L"list 7 --at 2024-03-05 07:08:09 --json", Command::List, 7, false, 0, true, 0, L"", true},
      {L"detail --json --uid 3", Command::Detail, 0, true, 3, false, 0, L"", true},
      {L"uid 4 --json", Command::Uid, 4, false, 0, false, 0, L"", true},
      {L"tree --dot", Command::Tree, 0, false, 0, false, 0, L"", false, true},
      {L"tree --json", Command::Tree, 0, false, 0, false, 0, L"", true},
      {L"watch --json", Command::Watch, 0, false, 0, false, 0, L"", true},
      {L"--version", Command::Version, 0, false, 0, false, 0, L""},
      {L"--module m.dll --version --json", Command::Version, 0, false, 0, false, 0, L"m.dll", true},
      {L"chain --uid -1", Command::Chain, 0, true, ~0ull, false, 0, L""},
      {L"--module C:\\x\\m.dll list 0x10", Command::List, 16, false, 0, false, 0, L"C:\\x\\m.dll"},
      {L"list --uid 99 --module \"C:\\a b\\m.dll\"", Command::List, 0, true, 99, false, 0, L"C:\\a b\\m.dll"},
      {L"detail 8 --at 133000000000000000", Command::Detail, 8, false, 0, true, 0, L""},
      {L"detail 8 --at \"2024-03-05 07:08:09\"", Command::Detail, 8, false, 0, true, 0, L""},
      {L"detail 8 --at 2024-03-05 07:08:09", Command::Detail, 8, false, 0, true, 0, L""},
      {L"detail --wait 5 --uid 77", Command::Detail, 0, true, 77, false, 5, L""},
      {L"uid 4", Command::Uid, 4, false, 0, false, 0, L""},
      {L"tree", Command::Tree, 0, false, 0, false, 0, L""},
      {L"shell", Command::Shell, 0, false, 0, false, 0, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.line, c.line + wcslen(c.line)));
    ParseOutcome o = ParseArguments(Words(c.line));
    ASSERT_TRUE(o.invocation) << std::string(o.error.begin(), o.error.end());
    const Invocation& inv = *o.invocation;
    EXPECT_EQ(inv.command, c.command);
    EXPECT_FALSE(inv.help);
    EXPECT_EQ(inv.pid, c.pid);
    EXPECT_EQ(inv.byUid, c.byUid);
    EXPECT_EQ(inv.uid, c.uid);
    EXPECT_EQ(inv.hasAt, c.hasAt);
    EXPECT_EQ(inv.waitSeconds, c.wait);
    EXPECT_EQ(inv.modulePath, c.module);
    EXPECT_EQ(inv.json, c.json);
    EXPECT_EQ(inv.dot, c.dot);
  }
}

TEST(ProcenvArguments, FindAndWatchArguments) {
  ParseOutcome find = ParseArguments(Words(L"find 100 0x20"));
  ASSERT_TRUE(find.invocation);
  EXPECT_EQ(find.invocation->pid, 100u);
  EXPECT_EQ(find.invocation->parentPid, 32u);

  ParseOutcome watch = ParseArguments(Words(L"watch 15"));
  ASSERT_TRUE(watch.invocation);
  EXPECT_TRUE(watch.invocation->hasSeconds);
  EXPECT_EQ(watch.invocation->seconds, 15u);
  ParseOutcome forever = ParseArguments(Words(L"watch"));
  ASSERT_TRUE(forever.invocation);
  EXPECT_FALSE(forever.invocation->hasSeconds);

  ParseOutcome at = ParseArguments(Words(L"detail 8 --at 2024-03-05 07:08:09"));
  ASSERT_TRUE(at.invocation);
  EXPECT_TRUE(at.invocation->at.isLocalText);
  EXPECT_EQ(FormatCalendar(at.invocation->at.local), L"2024-03-05 07:08:09");
}

TEST(ProcenvArguments, HelpForEachCommand) {
  struct Case {
    const wchar_t* line;
    Command topic;
  };
  const Case cases[] = {
      {L"", Command::Help},           {L"--help", Command::Help},      {L"help", Command::Help},
      {L"help detail", Command::Detail}, {L"chain --help", Command::Chain}, {L"watch -h", Command::Watch},
      {L"find --help 1", Command::Find}, {L"help version", Command::Version},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.line, c.line + wcslen(c.line)));
    ParseOutcome o = ParseArguments(Words(c.line));
    ASSERT_TRUE(o.invocation);
    EXPECT_TRUE(o.invocation->help || o.invocation->command == Command::Help);
    EXPECT_EQ(o.invocation->command, c.topic);
    EXPECT_NE(UsageText(c.topic).find(L"usage: procenv"), std::wstring::npos);
  }
  // The general usage names every option.
  for (const wchar_t* option : {L"--module", L"--json", L"--wait", L"--at", L"--version", L"--dot", L"--help"}) {
    SCOPED_TRACE(testing::Message() << std::string(option, option + wcslen(option)));
    EXPECT_NE(UsageText(Command::Help).find(option), std::wstring::npos);
  }
}

TEST(ProcenvArguments, RefusedCommandLinesSayWhy) {
  struct Case {
    const wchar_t* line;
    bool inShell;
    Command command;
    const wchar_t* says;
  };
  const Case cases[] = {
      {L"frobnicate 1", false, Command::Help, L"unknown command \"frobnicate\""},
      {L"chain", false, Command::Chain, L"expected one process id"},
      {L"chain 1 2", false, Command::Chain, L"expected one process id"},
      {L"chain abc", false, Command::Chain, L"not a process id: \"abc\""},
      {L"chain 4294967296", false, Command::Chain, L"not a process id"},
      {L"chain 5 --uid 7", false, Command::Chain, L"either a process id or --uid"},
      {L"list --uid", false, Command::List, L"--uid needs a process key"},
      {L"list --uid x", false, Command::List, L"not a process key"},
      {L"detail 5 --at tomorrow", false, Command::Detail, L"not a time: \"tomorrow\""},
      {L"detail 5 --at 2023-02-29 10:00:00", false, Command::Detail, L"not a time"},
      {L"detail --uid 5 --at 1", false, Command::Detail, L"--at goes with a process id"},
      {L"find 5 1 --at 1", false, Command::Find, L"--at applies to chain, list and detail only"},
      {L"list --uid 5 --at 1", false, Command::List, L"--at goes with a process id"},
      {L"chain 5 --dot", false, Command::Chain, L"--dot applies to tree only"},
      {L"tree --dot --json", false, Command::Tree, L"either --json or --dot"},
      {L"shell --json", false, Command::Shell, L"--json goes on each command"},
      {L"chain 5 --version", false, Command::Chain, L"--version goes alone"},
      {L"--version 5", false, Command::Version, L"takes no arguments"},
      {L"version", false, Command::Help, L"unknown command \"version\""},
      {L"uid --uid 3", false, Command::Uid, L"--uid applies to"},
      {L"uid", false, Command::Uid, L"expected one process id"},
      {L"find 1", false, Command::Find, L"a process id and a parent process id"},
      {L"find 1 x", false, Command::Find, L"not a parent process id"},
      {L"tree 3", false, Command::Tree, L"takes no arguments"},
      {L"tree --wait 3", false, Command::Tree, L"--wait applies to"},
      {L"watch 0", false, Command::Watch, L"not a number of seconds"},
      {L"watch 1 2", false, Command::Watch, L"at most a number of seconds"},
      {L"chain 1 --wait", false, Command::Chain, L"--wait needs"},
      {L"chain 1 --module", false, Command::Chain, L"--module needs a path"},
      {L"chain 1 --verbose", false, Command::Chain, L"unknown option --verbose"},
      {L"chain 1 --module m.dll", true, Command::Chain, L"when the shell starts"},
      {L"shell", true, Command::Shell, L"already in the shell"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.line, c.line + wcslen(c.line)));
    ParseOutcome o = ParseArguments(Words(c.line), c.inShell);
    ASSERT_FALSE(o.invocation);
    EXPECT_EQ(o.command, c.command);
    EXPECT_NE(o.error.find(c.says), std::wstring::npos) << std::string(o.error.begin(), o.error.end());
  }
}

TEST(ProcenvArguments, ShellLinesSplitLikeACommandLine) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> words;
  };
  const Case cases[] = {
      {L"", {}},
      {L"   \t ", {}},
      {L"chain  1234\r", {L"chain", L"1234"}},
      {L"detail 8 --at \"2024-03-05 07:08:09\"", {L"detail", L"8", L"--at", L"2024-03-05 07:08:09"}},
      {L"a\"b c\"d", {L"ab cd"}},
      {L"say \\\"x\\\"", {L"say", L"\"x\""}},
      {L"\"\"", {L""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::string(c.line, c.line + wcslen(c.line)));
    EXPECT_EQ(SplitLine(c.line), c.words);
  }
}

}  // namespace
