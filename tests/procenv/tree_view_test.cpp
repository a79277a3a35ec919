// Tables and the tree view.
#include <gtest/gtest.h>

#include <cwchar>

#include "procenv/tree_view.h"
#include "procenv/text_table.h"
#include "text_lines.h"

using namespace procenv;

namespace {

TEST(ProcenvTable, ColumnsAreAlignedWithoutTrailingBlanks) {
  TextTable t;
  t.AddColumn(L"PID", TextTable::Align::Right);
  t.AddColumn(L"NAME");
  t.AddColumn(L"NOTE");
  t.AddRow({L"4", L"System", L""});
  t.AddRow({L"12345", L"a", L"x"});
  t.AddRow({L"7"});  // short rows get empty cells
  EXPECT_EQ(Lines(t.Render()), (std::vector<std::wstring>{
                                   L"  PID  NAME    NOTE",
                                   L"    4  System",
                                   L"12345  a       x",
                                   L"    7",
                               }));
}

TEST(ProcenvTable, WideCharactersTakeTwoColumnsAndMarksNone) {
  struct Case {
    std::wstring text;
    size_t width;
  };
  const Case cases[] = {
      {L"abc", 3},
      {L"C:\\\u7a0b\u5e8f\\a.exe", 13},   // CJK ideographs
      {L"\uff21\uff22", 4},                 // full-width Latin
      {L"e\u0301", 1},                      // e with a combining acute accent
      {L"\U0002000B", 2},                   // a CJK ideograph beyond the BMP, as a UTF-16 pair
      {L"\U0001F600x", 3},                  // an emoji
      {L"\u200Bz", 1},                      // zero-width space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "case of width " << c.width);
    EXPECT_EQ(DisplayWidth(c.text), c.width);
  }
  // A column of CJK paths lines up with one of ASCII paths on the screen.
  TextTable t;
  t.AddColumn(L"PATH");
  t.AddColumn(L"PID", TextTable::Align::Right);
  t.AddRow({L"C:\\\u7a0b\u5e8f.exe", L"8"});
  t.AddRow({L"C:\\tools.exe", L"12"});
  EXPECT_EQ(Lines(t.Render()), (std::vector<std::wstring>{
                                   L"PATH" L"          " L"PID",
                                   L"C:\\\u7a0b\u5e8f.exe" L"     " L"8",
                                   L"C:\\tools.exe" L"   " L"12",
                               }));
  EXPECT_EQ(RenderLabelled({{L"\u540d\u524d", L"x"}, {L"Path", L"y"}}), L"\u540d\u524d  x\nPath  y\n");
}

TEST(ProcenvTable, LabelledValuesLineUp) {
  EXPECT_EQ(RenderLabelled({{L"ProcessId", L"8"}, {L"ProcessPath", L"C:\\a.exe"}, {L"Empty", L""}}),
            L"ProcessId    8\nProcessPath  C:\\a.exe\nEmpty\n");
}

ChainNode Node(uint32_t pid, uint64_t uid, uint32_t ppid, const wchar_t* path) { return {pid, uid, ppid, path}; }

// init(1) -> shell(10) -> gone(20, exited) -> worker(30); shell -> other(40);
// a process the module does not know (50); and worker's id now also used by nobody else.
std::vector<RunningProcess> Fixture() {
  const ChainNode init = Node(1, 101, 0xFFFFFFFF, L"init.exe");
  const ChainNode shell = Node(10, 110, 1, L"shell.exe");
  const ChainNode gone = Node(20, 120, 10, L"gone.exe");
  const ChainNode worker = Node(30, 130, 20, L"worker.exe");
  const ChainNode other = Node(40, 140, 10, L"other.exe");
  return {
      {30, 130, L"worker.exe", {worker, gone, shell, init}},
      {1, 101, L"init.exe", {init}},
      {10, 110, L"shell.exe", {shell, init}},
      {40, 140, L"other.exe", {other, shell, init}},
      {50, 150, L"stranger.exe", {}},
  };
}

TEST(ProcenvTree, ChainsMergeIntoOneForestWithExitedAncestorsMarked) {
  EXPECT_EQ(Lines(RenderProcessForest(BuildProcessForest(Fixture()))),
            (std::vector<std::wstring>{
                L"PID  UID  PROCESS",
                L"  1  101  init.exe",
                L" 10  110  \\_ shell.exe",
                L" 20  120     \\_ [exited] gone.exe",
                L" 30  130        \\_ worker.exe",
                L" 40  140     \\_ other.exe",
                L" 50    -  [not tracked] stranger.exe",
            }));
}

TEST(ProcenvTree, ExitTimesAreShownWhereKnown) {
  auto roots = BuildProcessForest(Fixture());
  roots[0].children[0].children[0].exitTime = L"2024-03-05 11:30:00";  // gone.exe
  const auto lines = Lines(RenderProcessForest(roots));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], L" 20  120     \\_ [exited 2024-03-05 11:30:00] gone.exe");
}

TEST(ProcenvTree, JsonLinesGiveOneObjectPerProcessInTreeOrder) {
  auto roots = BuildProcessForest(Fixture());
  roots[0].children[0].children[0].exitTime = L"2024-03-05 11:30:00";
  EXPECT_EQ(Lines(RenderProcessForestJsonLines(roots)),
            (std::vector<std::wstring>{
                L"{\"ProcessId\":1,\"ProcessUid\":\"101\",\"ProcessPath\":\"init.exe\",\"ParentProcessId\":-1,"
                L"\"ParentProcessUid\":null,\"Depth\":0,\"Tracked\":true,\"IsLive\":true}",
                L"{\"ProcessId\":10,\"ProcessUid\":\"110\",\"ProcessPath\":\"shell.exe\",\"ParentProcessId\":1,"
                L"\"ParentProcessUid\":\"101\",\"Depth\":1,\"Tracked\":true,\"IsLive\":true}",
                L"{\"ProcessId\":20,\"ProcessUid\":\"120\",\"ProcessPath\":\"gone.exe\",\"ParentProcessId\":10,"
                L"\"ParentProcessUid\":\"110\",\"Depth\":2,\"Tracked\":true,\"IsLive\":false,"
                L"\"ExitTime\":\"2024-03-05 11:30:00\"}",
                L"{\"ProcessId\":30,\"ProcessUid\":\"130\",\"ProcessPath\":\"worker.exe\",\"ParentProcessId\":20,"
                L"\"ParentProcessUid\":\"120\",\"Depth\":3,\"Tracked\":true,\"IsLive\":true}",
                L"{\"ProcessId\":40,\"ProcessUid\":\"140\",\"ProcessPath\":\"other.exe\",\"ParentProcessId\":10,"
                L"\"ParentProcessUid\":\"110\",\"Depth\":2,\"Tracked\":true,\"IsLive\":true}",
                L"{\"ProcessId\":50,\"ProcessUid\":null,\"ProcessPath\":\"stranger.exe\",\"ParentProcessId\":null,"
                L"\"ParentProcessUid\":null,\"Depth\":0,\"Tracked\":false,\"IsLive\":true}",
            }));
}

TEST(ProcenvTree, DotDrawsExitedRecordsApartAndEscapesPaths) {
  auto running = Fixture();
  running[0].chain[0].path = L"C:\\new \"x\".exe";  // a backslash before n is no line break
  auto roots = BuildProcessForest(running);
  const std::wstring dot = RenderProcessForestDot(roots);
  EXPECT_EQ(dot.rfind(L"digraph processes {\n", 0), 0u);
  EXPECT_EQ(dot.substr(dot.size() - 2), L"}\n");
  EXPECT_NE(dot.find(L"  \"p30_130\" [label=\"30\\nC:\\\\new \\\"x\\\".exe\"];\n"), std::wstring::npos)
      << std::string(dot.begin(), dot.end());
  // The exited record sits in the cluster, dashed; the others outside it.
  const size_t cluster = dot.find(L"subgraph cluster_exited {");
  ASSERT_NE(cluster, std::wstring::npos);
  const size_t clusterEnd = dot.find(L"  }\n", cluster);
  const size_t gone = dot.find(L"\"p20_120\" [label=\"20\\ngone.exe\\nexited\", style=dashed");
  EXPECT_GT(gone, cluster);
  EXPECT_LT(gone, clusterEnd);
  EXPECT_LT(dot.find(L"\"p10_110\" [label"), cluster);
  EXPECT_NE(dot.find(L"\"p50\" [label=\"50\\nstranger.exe\", style=dotted];"), std::wstring::npos);
  for (const wchar_t* edge : {L"\"p1_101\" -> \"p10_110\";", L"\"p10_110\" -> \"p20_120\";", L"\"p20_120\" -> \"p30_130\";",
                              L"\"p10_110\" -> \"p40_140\";"}) {
    SCOPED_TRACE(testing::Message() << std::string(edge, edge + wcslen(edge)));
    EXPECT_NE(dot.find(edge), std::wstring::npos);
  }
}

TEST(ProcenvTree, AnAncestorWhoseIdNowBelongsToAnotherProcessIsExited) {
  // Id 20 runs again, as a new process with another key: the kept record is still the old one.
  auto running = Fixture();
  running.push_back({20, 999, L"reused.exe", {Node(20, 999, 10, L"reused.exe"), Node(10, 110, 1, L"shell.exe"),
                                              Node(1, 101, 0xFFFFFFFF, L"init.exe")}});
  auto roots = BuildProcessForest(running);
  ASSERT_EQ(roots.size(), 2u);
  const TreeNode& shell = roots[0].children.at(0);
  ASSERT_EQ(shell.children.size(), 3u);  // by pid, then key: old 20, new 20, 40
  EXPECT_EQ(shell.children[0].uid, 120u);
  EXPECT_EQ(shell.children[0].state, NodeState::Exited);
  EXPECT_EQ(shell.children[1].uid, 999u);
  EXPECT_EQ(shell.children[1].state, NodeState::Running);
  EXPECT_EQ(shell.children[0].children.at(0).pid, 30u);
}

TEST(ProcenvTree, TheModulesLiveKeyCountsAsRunningWhenTheSystemKeyDiffers) {
  // The module's record of 10 carries another key than the system computes now (for example a
  // key from a start event); it is still the running process, not an exited one.
  std::vector<RunningProcess> running = {
      {10, 555, L"shell.exe", {Node(10, 110, 0xFFFFFFFF, L"shell.exe")}},
      {30, 130, L"worker.exe", {Node(30, 130, 10, L"worker.exe"), Node(10, 110, 0xFFFFFFFF, L"shell.exe")}},
  };
  auto roots = BuildProcessForest(running);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].state, NodeState::Running);
  EXPECT_EQ(roots[0].children.at(0).pid, 30u);
}

TEST(ProcenvTree, ConflictingParentsKeepTheFirstAndNeverLoop) {
  // Two chains disagree: A under B in one, B under A in the other. The first link stands, the
  // second would close a loop and is dropped; every record still appears once.
  std::vector<RunningProcess> running = {
      {1, 11, L"a", {Node(1, 11, 2, L"a"), Node(2, 22, 0xFFFFFFFF, L"b")}},
      {2, 22, L"b", {Node(2, 22, 1, L"b"), Node(1, 11, 0xFFFFFFFF, L"a")}},
  };
  auto text = RenderProcessForest(BuildProcessForest(running));
  EXPECT_EQ(Lines(text), (std::vector<std::wstring>{L"PID  UID  PROCESS", L"  2   22  b", L"  1   11  \\_ a"}));
}

}  // namespace
