// The same pieces run inside this test program, against the real machine, where the host cannot
// look: the trace lines of a start with no siblings beside the program, and both enumeration
// roads filling a tree of their own.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/trace_capture.h"
#include "e2e/e2e_host.h"
#include "engine/engine_fixture.h"
#include "engine/population.h"
#include "module/wiring.h"
#include "module/plugin_lifecycle.h"
#include "support/trace_streams.h"
#include "tests/reference/record_forms.h"

namespace e2e {
namespace {

std::wstring RegexEscape(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (wcschr(L"\\^$.|?*+()[]{}", c)) out += L'\\';
    out += c;
  }
  return out;
}

TEST(InProcess, StartWithNoSiblingsWritesTheStartUpLinesAndFails) {
  // No sibling sits beside this program (the stand-ins are staged elsewhere).
  for (const wchar_t* name : Scenario::kAllSiblings)
    ASSERT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((ExeDir() + L"\\" + name).c_str()));
  TraceCapture startup(g_TraceStartup);
  TraceCapture lifecycle(g_TraceLifecycle);
  TraceCapture intake(g_TraceIntake);

  EXPECT_EQ(E_FAIL, ZuPluginInit());
  EXPECT_FALSE(ZuPluginIsRunning());

  std::wstring pattern = RegexEscape(L"Begin ZuInitilaizeCommon");
  const std::pair<const wchar_t*, const wchar_t*> services[] = {
      {L"CertProbe.dll", L"g_spCertProbe"}, {L"outbox.dll", L"g_spOutbox"}, {L"Taskrun.dll", L"g_spTaskrun"}};
  for (const auto& service : services) {
    pattern += RegexEscape(L"Begin load [" + ExeDir() + L"\\" + service.first + L"]");
    pattern += RegexEscape(L"fail " + std::wstring(service.second) + L" LoadInterface Error! Error Code:") + L"[0-9]+";
  }
  EXPECT_TRUE(std::regex_match(startup.Text(), std::wregex(pattern)))
      << std::string(startup.Text().begin(), startup.Text().end());
  EXPECT_EQ(L"CVexProcessEnv 初始化失败！", lifecycle.Text());
  EXPECT_TRUE(std::regex_match(intake.Text(), std::wregex(L"加载spRegisterActionCallback接口的失败：[0-9]+")));

  // The first population stays.
  ProcessItem self;
  EXPECT_TRUE(FindLiveProcess(CZuProcessEnvLibrary::Instance(), GetCurrentProcessId(), self));
  EXPECT_EQ(S_OK, ZuPluginUninit());
}

int FailingWmi(std::vector<WmiProcessRow>&) { return 0; }

TEST(InProcess, BothRoadsFillATreeAndASecondRunOnlyLinks) {
  PopulationSource processIdRoad = ZuSystemPopulationSource();
  processIdRoad.EnumerateWmi = &FailingWmi;
  struct Case {
    const char* road;
    const PopulationSource* source;
  };
  const Case cases[] = {{"WMI", &ZuSystemPopulationSource()}, {"process ids", &processIdRoad}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    ProcessChain child(1);
    ASSERT_TRUE(child.Started());
    const uint32_t self = GetCurrentProcessId();

    TestEngine engine;
    // The child arrives first, by event, while its parent is not known yet: a root.
    ProcessItem* event = engine.AllocateItem();
    event->ProcessId = child.Deepest();
    event->ParentProcessId = self;
    event->ProcessUid = ZuGetProcessUid(child.Deepest());
    event->ParentProcessPath = L"as the event had it";
    ASSERT_EQ(1, engine.Insert(event));
    ASSERT_EQ(nullptr, event->ParentPtr);

    TraceCapture trace(g_TraceEngine);
    ASSERT_EQ(1, engine.EnumInitialize(*c.source));
    const bool fellBack = trace.Contains(L"_EnumInitializeForWmi 失败！尝试用API枚举！");
    EXPECT_EQ(c.source == &processIdRoad, fellBack);

    ProcessItem* host = engine.Linked(CZuProcessEnvLibrary::Rule::MatchLivePid, self);
    ASSERT_NE(nullptr, host);
    EXPECT_EQ(0, _wcsicmp(SelfPath().c_str(), host->ProcessPath.c_str()));
    EXPECT_EQ(FileMd5ByCryptoApi(SelfPath()), host->ProcessHash);
    // Not inserted twice, and now below this host with the host's texts and key.
    int childRecords = 0;
    engine.ForEachItem([&](ProcessItem& item) { childRecords += item.ProcessId == child.Deepest(); });
    EXPECT_EQ(1, childRecords);
    EXPECT_EQ(host, event->ParentPtr);
    EXPECT_EQ(host->ProcessUid, event->ParentProcessUid);
    EXPECT_EQ(host->ProcessPath, event->ParentProcessPath);

    // A second run meets the same processes: every record keeps its place and its link, and
    // nothing that was there comes in again.
    std::map<ProcessItem*, ProcessItem*> links;
    std::set<std::pair<uint32_t, uint32_t>> known;
    engine.ForEachItem([&](ProcessItem& item) {
      links[&item] = item.ParentPtr;
      known.insert({item.ProcessId, item.ParentProcessId});
    });
    ASSERT_EQ(1, engine.EnumInitialize(*c.source));
    engine.ForEachItem([&](ProcessItem& item) {
      auto it = links.find(&item);
      if (it != links.end()) {
        EXPECT_EQ(it->second, item.ParentPtr) << item.ProcessId;
      } else {
        EXPECT_EQ(0u, known.count({item.ProcessId, item.ParentProcessId})) << "inserted again: " << item.ProcessId;
      }
    });
  }
}

}  // namespace
}  // namespace e2e
