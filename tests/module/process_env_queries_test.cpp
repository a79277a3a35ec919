#include "module/process_env_queries.h"

#include <malloc.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/failing_allocations.h"
#include "common/json_text.h"
#include "common/process_figures.h"
#include "common/process_item_builder.h"
#include "engine/engine_fixture.h"
#include "module/process_env_object.h"

namespace {

constexpr uint64_t kSecond = ScriptedSeam::kSecond;
// Stride between entries in a list block; the size checks and EntryAt both depend on it.
constexpr size_t kEntryBytes = sizeof(ProcessEntry);

bool ParseJson(const wchar_t* text, Json::Value& out) { return ParseJsonText(text, out); }

// Entries lie back to back after an 8-byte header, so entry 2 starts at 8 + 2 * kEntryBytes.
// Nothing checks the index here: the caller must keep i below the list's Count.
const ProcessEntry& EntryAt(const ProcessEntryList* list, size_t i) {
  return *reinterpret_cast<const ProcessEntry*>(reinterpret_cast<const char*>(list) + 8 + i * kEntryBytes);
}

// A detail structure pre-filled with a pattern, to see exactly which bytes were written.
struct PatternedDetail {
  // Fills the structure bytewise, so a wchar_t in it reads 0xCDCD and a 32-bit field reads
  // 0xCDCDCDCD until a query writes there.
  PatternedDetail() { std::memset(&d, kPattern, sizeof(d)); }
  static constexpr unsigned char kPattern = 0xCD;
  static constexpr wchar_t kPatternUnit = 0xCDCD;
  // Compares every byte, padding included, so even a partial write before a failure shows up.
  bool Untouched() const {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&d);
    for (size_t i = 0; i < sizeof(d); ++i)
      if (p[i] != kPattern) return false;
    return true;
  }
  ProcessDetail d;
};

// The engine of a test, filled through the scripted seam: every record is a scripted running
// process, inserted as record assembly would.
class Queries : public ::testing::Test {
 protected:
  static constexpr uint64_t Ft(uint64_t seconds) { return ScriptedSeam::Ft(seconds); }
  // The key is the pid xor the creation time, so two holders of a reused pid get different keys:
  // pid 700 started at second 10 and again at second 86402 gives two uids.
  static uint64_t UidOf(uint32_t pid, uint64_t creationSeconds) { return pid ^ Ft(creationSeconds); }

  // Scripts the process and inserts a record of it; `fill` may set more fields.
  void Start(uint32_t pid, uint32_t parent, uint64_t creationSeconds,
             const std::function<void(ProcessItem&)>& fill = nullptr) {
    seam.AddProcess(pid, parent, Ft(creationSeconds));
    ProcessItem* item = engine.AllocateItem();
    ASSERT_NE(item, nullptr);
    item->ProcessId = pid;
    item->ParentProcessId = parent;
    item->ProcessUid = UidOf(pid, creationSeconds);
    // A made-up key, deliberately not the parent's real uid: parent 100 gives 0x5064. A test can
    // thus tell the stored value from one that was computed or looked up.
    item->ParentProcessUid = 0x5000 + parent;
    item->ProcessPath = L"C:\\bin\\p" + std::to_wstring(pid) + L".exe";
    item->ProcessWorkDirectory = L"C:\\work\\" + std::to_wstring(pid);
    item->ProcessCommandLine = L"p" + std::to_wstring(pid) + L".exe -run";
    // Runs after the defaults and before insertion, so it can override any of them and the tree
    // sees the final values.
    if (fill) fill(*item);
    // Once Insert has returned 1 the item belongs to the engine, and the test doesn't release it.
    ASSERT_EQ(engine.Insert(item), 1);
  }

  // The process has ended: the system no longer shows it, and the exit was marked.
  void Exit(uint32_t pid, uint32_t parent) {
    seam.RemoveProcess(pid);
    ASSERT_EQ(engine.SetUnlive(pid, parent), 1);
  }

  // Root 100 (its parent 1 is not tracked), child 200, grandchild 300.
  void StartChainOfThree() {
    // The order matters: each record finds its parent already in the tree. The creation times rise
    // down the chain as well.
    Start(100, 1, 10);
    Start(200, 100, 20);
    Start(300, 200, 30);
  }

  // Declared before the engine, so it is built first and destroyed last, and the scripted system
  // is there for the engine's whole life.
  ScriptedSeam seam;
  TestEngine engine;
};

TEST_F(Queries, NullOutPointersGiveOneAndWriteNothing) {
  StartChainOfThree();
  // Process 300 is tracked and running, so the 1 from each query below can only be due to the null
  // target.
  const uint64_t uid = UidOf(300, 30);
  EXPECT_EQ(QueryGetProcessChainJson(engine, 300, nullptr), 1);
  EXPECT_EQ(QueryGetProcessChainList(engine, 300, nullptr), 1);
  EXPECT_EQ(QueryGetProcessChainJsonByUid(engine, uid, nullptr), 1);
  EXPECT_EQ(QueryGetProcessChainListByUid(engine, uid, nullptr), 1);
  EXPECT_EQ(QueryFindProcessUid(engine, 300, 200, nullptr), 1);
  EXPECT_EQ(QueryCalcProcessUid(300, nullptr), 1);
  EXPECT_EQ(QueryGetProcessDetail(engine, 300, nullptr), 1);
  EXPECT_EQ(QueryGetProcessDetailByUid(engine, uid, nullptr), 1);
  EXPECT_EQ(QueryGetProcessDetailAtTime(engine, 300, 0, nullptr), 1);
  // Freeing null is the exception: it counts as success and gives 0.
  EXPECT_EQ(QueryFreeResult(nullptr), 0);
  EXPECT_TRUE(LockIsFree(engine));
}

TEST_F(Queries, UntrackedProcessGivesOne) {
  StartChainOfThree();
  seam.AddProcess(999, 100, Ft(40));  // runs, but the tree never heard of it
  // 999 runs in the scripted system but has no record; 12345 has neither. Both must get the same
  // answer.
  for (uint32_t pid : {999u, 12345u}) {
    SCOPED_TRACE(pid);
    // A non-null junk address that is never dereferenced. Finding null afterwards proves the query
    // cleared the target itself on failure.
    wchar_t* json = reinterpret_cast<wchar_t*>(0x1234);
    EXPECT_EQ(QueryGetProcessChainJson(engine, pid, &json), 1);
    EXPECT_EQ(json, nullptr);
    ProcessEntryList* list = reinterpret_cast<ProcessEntryList*>(0x1234);
    EXPECT_EQ(QueryGetProcessChainList(engine, pid, &list), 1);
    EXPECT_EQ(list, nullptr);
    // Unlike the block pointers, a uid target is not cleared on failure, so the marker 77 must
    // survive.
    uint64_t uid = 77;
    EXPECT_EQ(QueryFindProcessUid(engine, pid, 100, &uid), 1);
    EXPECT_EQ(uid, 77u);
    PatternedDetail detail;
    // Both detail queries share one structure, which is checked once after the pair.
    EXPECT_EQ(QueryGetProcessDetail(engine, pid, &detail.d), 1);
    EXPECT_EQ(QueryGetProcessDetailAtTime(engine, pid, 0, &detail.d), 1);
    EXPECT_TRUE(detail.Untouched());
  }
  const uint64_t unknownUid = 0x0123456789ABCDEFull;
  wchar_t* json = reinterpret_cast<wchar_t*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainJsonByUid(engine, unknownUid, &json), 1);
  EXPECT_EQ(json, nullptr);
  ProcessEntryList* list = reinterpret_cast<ProcessEntryList*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainListByUid(engine, unknownUid, &list), 1);
  EXPECT_EQ(list, nullptr);
  PatternedDetail detail;
  EXPECT_EQ(QueryGetProcessDetailByUid(engine, unknownUid, &detail.d), 1);
  EXPECT_TRUE(detail.Untouched());
}

TEST_F(Queries, OneEntryChainWhenTheParentIsNotTracked) {
  StartChainOfThree();
  ProcessEntryList* list = nullptr;
  ASSERT_EQ(QueryGetProcessChainList(engine, 100, &list), 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->Count, 1u);
  EXPECT_EQ(QueryResultSize(list), 8 + kEntryBytes);
  EXPECT_EQ(EntryAt(list, 0).ProcessId, 100u);
  EXPECT_EQ(QueryFreeResult(list), 0);

  wchar_t* json = nullptr;
  ASSERT_EQ(QueryGetProcessChainJson(engine, 100, &json), 0);
  Json::Value doc;
  ASSERT_TRUE(ParseJson(json, doc));
  ASSERT_TRUE(doc.isArray());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["ProcessId"].asInt(), 100);
  EXPECT_EQ(doc[0]["ParentProcessId"].asInt(), 1);
  QueryFreeResult(json);
}

TEST_F(Queries, ChainListsByIdAndByUid) {
  StartChainOfThree();
  ProcessEntryList* byId = nullptr;
  ProcessEntryList* byUid = nullptr;
  ASSERT_EQ(QueryGetProcessChainList(engine, 300, &byId), 0);
  ASSERT_EQ(QueryGetProcessChainListByUid(engine, UidOf(300, 30), &byUid), 0);
  for (const ProcessEntryList* list : {byId, byUid}) {
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->Count, 3u);
    EXPECT_EQ(list->Reserved, 0u);
    EXPECT_EQ(QueryResultSize(list), 8 + 3 * kEntryBytes);
  }
  struct Expected {
    uint32_t pid, parent;
    uint64_t creation;
  };
  const Expected chain[] = {{300, 200, 30}, {200, 100, 20}, {100, 1, 10}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const ProcessEntry& a = EntryAt(byId, i);
    const ProcessEntry& b = EntryAt(byUid, i);
    EXPECT_EQ(a.ProcessId, chain[i].pid);
    EXPECT_EQ(a.ProcessUid, UidOf(chain[i].pid, chain[i].creation));
    EXPECT_EQ(a.ParentProcessId, chain[i].parent);
    EXPECT_EQ(a.ParentProcessUid, 0u);                     // never filled by id
    EXPECT_EQ(b.ParentProcessUid, 0x5000u + chain[i].parent);  // the stored key by uid
    EXPECT_EQ(a.Reserved0, 0u);
    EXPECT_EQ(a.Reserved1, 0u);
    EXPECT_EQ(std::wstring(a.ProcessPath), L"C:\\bin\\p" + std::to_wstring(chain[i].pid) + L".exe");
    EXPECT_EQ(std::wstring(a.ProcessWorkDirectory), L"C:\\work\\" + std::to_wstring(chain[i].pid));
    EXPECT_EQ(std::wstring(a.ProcessCommandLine), L"p" + std::to_wstring(chain[i].pid) + L".exe -run");
    EXPECT_EQ(std::memcmp(a.ProcessPath, b.ProcessPath, sizeof(a.ProcessPath) * 3), 0);
  }
  QueryFreeResult(byId);
  QueryFreeResult(byUid);
}

// The block is the chain's whole document, zero-terminated and followed by its 8 zero bytes;
// what the document says is checked field by field, not against the code that renders it.
TEST_F(Queries, JsonBlockHoldsTheChainDocument) {
  StartChainOfThree();
  wchar_t* byId = nullptr;
  wchar_t* byUid = nullptr;
  ASSERT_EQ(QueryGetProcessChainJson(engine, 300, &byId), 0);
  ASSERT_EQ(QueryGetProcessChainJsonByUid(engine, UidOf(300, 30), &byUid), 0);
  ASSERT_NE(byId, nullptr);
  ASSERT_NE(byUid, nullptr);
  const size_t units = std::wcslen(byId);
  ASSERT_GT(units, 0u);
  EXPECT_EQ(std::wstring(byUid), std::wstring(byId)) << "both roads give the same document";
  for (const wchar_t* block : {byId, byUid}) {
    EXPECT_EQ(QueryResultSize(block), 2 * units + 8);
    const unsigned char* tail = reinterpret_cast<const unsigned char*>(block) + 2 * units;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(tail[i], 0) << i;
  }
  Json::Value doc;
  ASSERT_TRUE(ParseJson(byId, doc));
  ASSERT_TRUE(doc.isArray());
  ASSERT_EQ(doc.size(), 3u);
  const struct {
    int pid, parent;
    uint64_t creation;
  } chain[] = {{300, 200, 30}, {200, 100, 20}, {100, 1, 10}};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json::Value& record = doc[i];
    const std::string pid = std::to_string(chain[i].pid);
    EXPECT_EQ(record["ProcessId"].asInt(), chain[i].pid);
    EXPECT_EQ(record["ParentProcessId"].asInt(), chain[i].parent);
    EXPECT_EQ(record["ProcessUid"].asString(),
              std::to_string(static_cast<long long>(UidOf(chain[i].pid, chain[i].creation))));
    EXPECT_EQ(record["ProcessPath"].asString(), "C:\\bin\\p" + pid + ".exe");
    EXPECT_EQ(record["ProcessWorkDirectory"].asString(), "C:\\work\\" + pid);
    EXPECT_EQ(record["ProcessCommandLine"].asString(), "p" + pid + ".exe -run");
    EXPECT_EQ(record["ProcessFileSize"].asString(), "0");
    EXPECT_EQ(record["ProcessHash"].asString(), "");
  }
  QueryFreeResult(byId);
  QueryFreeResult(byUid);
}

TEST_F(Queries, TextsAreCutToCapacityMinusOne) {
  struct Case {
    const char* name;
    size_t pathLength;
    size_t commandLength;
    size_t pathExpected;
    size_t commandExpected;
  };
  // A field of 1024 units holds 1023 characters and its terminator, one of 4096 holds 4095. The
  // cases sit on both sides of each limit: a path of 1023 survives whole, one of 1024 loses its
  // last character.
  const Case cases[] = {
      {"path of 1023 whole, command of 5000 cut", 1023, 5000, 1023, 4095},
      {"path of 1024 cut, command of 4095 whole", 1024, 4095, 1023, 4095},
      {"command of 4096 cut", 10, 4096, 10, 4095},
  };
  uint32_t pid = 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh pid, 501 to 503, since the records of earlier cases stay in the tree.
    ++pid;
    const std::wstring path(c.pathLength, L'p');
    const std::wstring command(c.commandLength, L'c');
    Start(pid, 1, 10, [&](ProcessItem& item) {
      item.ProcessPath = path;
      item.ProcessCommandLine = command;
      // Parent 1 is not tracked, so there is no record to copy a parent command line from and the
      // item has to bring its own.
      item.ParentProcessCommandLine = command;
    });

    ProcessEntryList* list = nullptr;
    ASSERT_EQ(QueryGetProcessChainList(engine, pid, &list), 0);
    const ProcessEntry& e = EntryAt(list, 0);
    EXPECT_EQ(std::wstring(e.ProcessPath), path.substr(0, c.pathExpected));
    EXPECT_EQ(std::wstring(e.ProcessCommandLine), command.substr(0, c.commandExpected));
    QueryFreeResult(list);

    PatternedDetail detail;
    ASSERT_EQ(QueryGetProcessDetail(engine, pid, &detail.d), 0);
    EXPECT_EQ(std::wstring(detail.d.ProcessPath), path.substr(0, c.pathExpected));
    EXPECT_EQ(std::wstring(detail.d.ProcessCommandLine), command.substr(0, c.commandExpected));
    EXPECT_EQ(std::wstring(detail.d.ParentProcessCommandLine), command.substr(0, c.commandExpected));
    // Whatever follows the terminator inside the field is the caller's.
    if (c.pathExpected + 1 < 1024) {
      // Only the path of 10 characters gets here: index 10 is the terminator and index 11 must
      // keep the pattern. For a path of 1023 the next index would be 1024, outside the array.
      EXPECT_EQ(detail.d.ProcessPath[c.pathExpected + 1], PatternedDetail::kPatternUnit);
    }
  }
}

TEST_F(Queries, DetailWritesEveryFieldButReservedAndNothingAfterTerminators) {
  Start(100, 1, 10, [](ProcessItem& item) { item.ProcessPath = L"C:\\parent.exe"; });
  Start(200, 100, 20, [](ProcessItem& item) {
    item = FullRecord(item);
    item.ProcessCreationTime = L"2023-12-31 00:00:20";
    item.ProcessWorkDirectory = L"";
    item.ParentProcessPath.clear();  // taken from the parent's record at insertion
  });
  PatternedDetail detail;
  ASSERT_EQ(QueryGetProcessDetail(engine, 200, &detail.d), 0);
  const ProcessDetail& d = detail.d;
  EXPECT_EQ(d.ProcessId, 200u);
  EXPECT_EQ(d.ProcessUid, UidOf(200, 20));
  EXPECT_EQ(d.ParentProcessId, 100u);
  EXPECT_EQ(d.ParentProcessUid, 0x5000u + 100);
  EXPECT_EQ(d.ProcessFileSize, 0x123456789ull);
  EXPECT_EQ(d.Reserved0, 0xCDCDCDCDu);
  EXPECT_EQ(d.Reserved1, 0xCDCDCDCDu);

  struct Text {
    const char* name;
    const wchar_t* field;
    size_t capacity;
    const wchar_t* expected;
  };
  const Text texts[] = {
      {"ProcessPath", d.ProcessPath, 1024, L"C:\\Windows\\cmd.exe"},
      {"ProcessWorkDirectory", d.ProcessWorkDirectory, 1024, L""},
      {"ProcessCommandLine", d.ProcessCommandLine, 4096, L"cmd /c run"},
      {"ProcessSignName", d.ProcessSignName, 1024, L"Signer Ltd"},
      {"ProcessHash", d.ProcessHash, 64, L"0123456789abcdef0123456789abcdef"},
      {"ProcessImpHash", d.ProcessImpHash, 64, L"fedcba9876543210fedcba9876543210"},
      {"ProcessFileCreationTime", d.ProcessFileCreationTime, 64, L"2020-01-02 03:04:05"},
      {"ProcessFileChangeTime", d.ProcessFileChangeTime, 64, L"2021-01-02 03:04:05"},
      {"ProcessCreationTime", d.ProcessCreationTime, 64, L"2023-12-31 00:00:20"},
      // Copied from the parent's record at insertion, unless the record brought its own.
      {"ParentProcessPath", d.ParentProcessPath, 1024, L"C:\\parent.exe"},
      {"ParentProcessCommandLine", d.ParentProcessCommandLine, 4096, L"explorer -x"},
      {"ParentProcessSignName", d.ParentProcessSignName, 1024, L"Parent Signer"},
      {"ParentProcessHash", d.ParentProcessHash, 64, L"ffff"},
  };
  for (const Text& t : texts) {
    SCOPED_TRACE(t.name);
    const size_t len = std::wcslen(t.expected);
    EXPECT_EQ(std::wstring(t.field, len), t.expected);
    EXPECT_EQ(t.field[len], L'\0');
    for (size_t i = len + 1; i < t.capacity; ++i) {
      if (t.field[i] != PatternedDetail::kPatternUnit) {
        ADD_FAILURE() << "unit " << i << " after the terminator was written";
        break;
      }
    }
  }
}

TEST_F(Queries, DetailAtTimeInTheFutureIsTheLiveHolder) {
  // Pid 700 has two holders here. The first ends before the second is started, so their lives
  // don't overlap and a time can select one of them.
  Start(700, 1, 10);
  Exit(700, 1);
  seam.Advance(5);
  Start(700, 1, 86402, [](ProcessItem& item) { item.ProcessCommandLine = L"second holder"; });
  const uint64_t now = seam.Now();

  struct Case {
    const char* name;
    uint64_t time;
    uint64_t expectedUid;
  };
  // A time of 0 means the live holder, as does a time ahead of the clock. Second 20 lies after the
  // first start at 10 and before the second at 86402, so it must find the first holder although
  // that one has exited.
  const Case cases[] = {
      {"an hour ahead", now + 3600 * kSecond, UidOf(700, 86402)},
      {"now", now, UidOf(700, 86402)},
      {"no time", 0, UidOf(700, 86402)},
      {"within the first holder's life", Ft(20), UidOf(700, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternedDetail detail;
    ASSERT_EQ(QueryGetProcessDetailAtTime(engine, 700, c.time, &detail.d), 0);
    EXPECT_EQ(detail.d.ProcessUid, c.expectedUid);
  }
  PatternedDetail live;
  // The query without a time must agree with the time 0 case.
  ASSERT_EQ(QueryGetProcessDetail(engine, 700, &live.d), 0);
  EXPECT_EQ(live.d.ProcessUid, UidOf(700, 86402));
  EXPECT_EQ(std::wstring(live.d.ProcessCommandLine), L"second holder");
}

TEST_F(Queries, ExitedRecordKeptInTheTree) {
  StartChainOfThree();
  Exit(200, 100);  // 300 still runs, so 200 stays as its parent
  const uint64_t uid = UidOf(200, 20);

  PatternedDetail detail;
  // A lookup by pid sees live holders only, so the exited 200 is not found, although its record is
  // still in the tree and its uid leads to it below.
  EXPECT_EQ(QueryGetProcessDetail(engine, 200, &detail.d), 1);
  // Has to be checked before the next query, which fills the same structure.
  EXPECT_TRUE(detail.Untouched());
  ASSERT_EQ(QueryGetProcessDetailByUid(engine, uid, &detail.d), 0);
  EXPECT_EQ(detail.d.ProcessId, 200u);

  ProcessEntryList* list = nullptr;
  ASSERT_EQ(QueryGetProcessChainListByUid(engine, uid, &list), 0);
  // The chain starts at the exited process itself and goes up to 100; the running child 300 is not
  // part of it.
  ASSERT_EQ(list->Count, 2u);
  EXPECT_EQ(EntryAt(list, 0).ProcessId, 200u);
  EXPECT_EQ(EntryAt(list, 1).ProcessId, 100u);
  QueryFreeResult(list);

  // The child's chain still climbs through the exited parent.
  ASSERT_EQ(QueryGetProcessChainList(engine, 300, &list), 0);
  ASSERT_EQ(list->Count, 3u);
  EXPECT_EQ(EntryAt(list, 1).ProcessUid, uid);
  QueryFreeResult(list);
}

TEST_F(Queries, FindProcessUidMatchesTheParent) {
  Start(100, 1, 10);
  Start(400, 100, 40);
  // A record whose parent is not known, for the wildcard cases below.
  Start(410, vex::kUnknownPid, 41);
  struct Case {
    const char* name;
    uint32_t pid, parent;
    int32_t result;
    uint64_t uid;
  };
  // The wildcard works one way: an unknown parent stored in the record accepts any parent asked
  // for, but an unknown parent in the question matches only a record that says the same. A uid of
  // 77 in a row means the target must stay unwritten.
  const Case cases[] = {
      {"matching parent", 400, 100, 0, UidOf(400, 40)},
      {"other parent", 400, 101, 1, 77},
      {"record with unknown parent matches any", 410, 555, 0, UidOf(410, 41)},
      {"unknown parent in the key is not a wildcard", 400, vex::kUnknownPid, 1, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t uid = 77;
    EXPECT_EQ(QueryFindProcessUid(engine, c.pid, c.parent, &uid), c.result);
    EXPECT_EQ(uid, c.uid);
  }
}

TEST_F(Queries, CalcProcessUidAsksTheSystemNotTheTree) {
  seam.AddProcess(900, 1, Ft(50));
  const uint32_t seconds = static_cast<uint32_t>(seam.CalendarSecondsNow());
  // With no process to ask, the current second stands in for the creation time, placed in both
  // halves: second 5 gives 0x0000000500000005. Widening before the shift is needed, as shifting a
  // 32-bit value by 32 is undefined.
  const uint64_t provisional = (uint64_t{seconds} << 32) | seconds;
  struct Case {
    const char* name;
    uint32_t pid;
    uint64_t expected;
  };
  // Every expected value is the pid xor a creation value. Pids 0 and 4 use all ones in its place,
  // so pid 4 gives 0xFFFFFFFFFFFFFFFB.
  const Case cases[] = {
      {"running, untracked", 900, 900 ^ Ft(50)},
      {"no such process", 12345, 12345 ^ provisional},
      {"idle process", 0, ~uint64_t{0}},
      {"system process", 4, ~uint64_t{0} ^ 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t uid = 0;
    EXPECT_EQ(QueryCalcProcessUid(c.pid, &uid), 0);
    EXPECT_EQ(uid, c.expected);
  }
  // The tree was empty throughout, so the answers came from the scripted system alone.
  EXPECT_EQ(engine.GetNodeCount(), 0);
}

// Out of memory for the host's block: 1, a null target, nothing left allocated.
TEST_F(Queries, AllocationFailureGivesOneAndNull) {
  StartChainOfThree();
  // Swaps the allocator for one that returns null and puts the old one back on leaving the test,
  // also when an assertion leaves it early. The allocator is shared by the whole process, so later
  // tests depend on that.
  struct FailingAllocator {
    FailingAllocator() : previous(SetQueryBlockAllocator([](size_t) -> void* { return nullptr; })) {}
    ~FailingAllocator() { SetQueryBlockAllocator(previous); }
    QueryBlockAllocator previous;
  } failing;
  wchar_t* json = reinterpret_cast<wchar_t*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainJson(engine, 300, &json), 1);
  EXPECT_EQ(json, nullptr);
  json = reinterpret_cast<wchar_t*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainJsonByUid(engine, UidOf(300, 30), &json), 1);
  EXPECT_EQ(json, nullptr);
  ProcessEntryList* list = reinterpret_cast<ProcessEntryList*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainList(engine, 300, &list), 1);
  EXPECT_EQ(list, nullptr);
  list = reinterpret_cast<ProcessEntryList*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainListByUid(engine, UidOf(300, 30), &list), 1);
  EXPECT_EQ(list, nullptr);
  // The failure path must not leave the tree locked.
  EXPECT_TRUE(LockIsFree(engine));
}

// What the plugin object's barrier makes of a query: whatever escapes it is answered 1.
template <typename F>
int32_t Contained(F&& query) {
  try {
    return query();
  } catch (...) {
    return 1;
  }
}

// Each query with its k-th allocation failing, for every k it reaches, as the host sees it
// behind the barrier: 1 with a null block, an untouched detail or key, or else the undisturbed
// answer; and nothing the query allocated stays allocated.
TEST_F(Queries, EachAllocationOfEachQueryFailsInTurn) {
  StartChainOfThree();
  const uint64_t uid = UidOf(300, 30);
  // Narrows each unit to a char, which is enough for the plain ASCII texts of this test, and
  // appends in place so that no temporary string is allocated.
  auto text = [](std::string& a, const wchar_t* w) {
    for (; *w; ++w) a += static_cast<char>(*w);
  };
  auto json = [&](std::string& a, bool byUid) {
    wchar_t* block = reinterpret_cast<wchar_t*>(0x1234);
    const int32_t r = Contained([&] {
      return byUid ? QueryGetProcessChainJsonByUid(engine, uid, &block) : QueryGetProcessChainJson(engine, 300, &block);
    });
    // A failure is recorded together with the state of the target, so a code of 1 with a pointer
    // left behind is told apart from a proper one.
    a += r ? (block ? "1 block" : "1 null") : "0 ";
    if (r) return;
    // The text is copied out before the block is freed, which keeps the count of held allocations
    // even.
    text(a, block);
    QueryFreeResult(block);
  };
  auto list = [&](std::string& a, bool byUid) {
    ProcessEntryList* block = reinterpret_cast<ProcessEntryList*>(0x1234);
    const int32_t r = Contained([&] {
      return byUid ? QueryGetProcessChainListByUid(engine, uid, &block) : QueryGetProcessChainList(engine, 300, &block);
    });
    a += r ? (block ? "1 block" : "1 null") : "0 ";
    if (r) return;
    for (uint32_t i = 0; i < block->Count; ++i) text(a, EntryAt(block, i).ProcessPath);
    QueryFreeResult(block);
  };
  // Generic, so that nothing of the test's own allocates while the failure is armed.
  auto detail = [&](std::string& a, auto&& query) {
    PatternedDetail d;
    const int32_t r = Contained([&] { return query(&d.d); });
    a += r ? (d.Untouched() ? "1 untouched" : "1 written") : "0 ";
    if (!r) text(a, d.d.ParentProcessPath);
  };
  auto key = [&](std::string& a, auto&& query) {
    uint64_t value = 77;
    const int32_t r = Contained([&] { return query(&value); });
    a += r ? (value == 77 ? "1 untouched" : "1 written") : "0 ";
    // Twenty digits are the most a 64-bit value needs. The buffer is on the stack because a
    // std::string of that length could allocate while failures are armed.
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
    if (!r) a += digits;
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> run;
    // The outcome text expected whenever an allocation failed during the run.
    const char* failure;
  };
  const Case cases[] = {
      {"GetProcessChainJson", [&](std::string& a) { json(a, false); }, "1 null"},
      {"GetProcessChainJsonByUid", [&](std::string& a) { json(a, true); }, "1 null"},
      {"GetProcessChainList", [&](std::string& a) { list(a, false); }, "1 null"},
      {"GetProcessChainListByUid", [&](std::string& a) { list(a, true); }, "1 null"},
      {"GetProcessDetail",
       [&](std::string& a) { detail(a, [&](ProcessDetail* d) { return QueryGetProcessDetail(engine, 300, d); }); },
       "1 untouched"},
      {"GetProcessDetailByUid",
       [&](std::string& a) { detail(a, [&](ProcessDetail* d) { return QueryGetProcessDetailByUid(engine, uid, d); }); },
       "1 untouched"},
      {"GetProcessDetailAtTime",
       [&](std::string& a) {
         detail(a, [&](ProcessDetail* d) { return QueryGetProcessDetailAtTime(engine, 300, Ft(35), d); });
       },
       "1 untouched"},
      {"FindProcessUid",
       [&](std::string& a) { key(a, [&](uint64_t* u) { return QueryFindProcessUid(engine, 300, 200, u); }); },
       "1 untouched"},
      {"CalcProcessUid", [&](std::string& a) { key(a, [&](uint64_t* u) { return QueryCalcProcessUid(300, u); }); },
       "1 untouched"},
  };
  for (const Case& c : cases) {
    std::string undisturbed;
    // Establishes the reference answer first; it must be a success, or the comparisons below would
    // prove nothing.
    c.run(undisturbed);
    ASSERT_EQ(undisturbed.compare(0, 2, "0 "), 0) << c.name;
    for (bool persistent : {false, true}) {
      // No upper bound is needed. If a query makes three allocations, k = 1, 2 and 3 each make it
      // fail, k = 4 is never reached, and that run must give the undisturbed answer and end the
      // loop.
      for (long k = 1;; ++k) {
        SCOPED_TRACE(testing::Message() << c.name << ", allocation " << k << (persistent ? " on" : ""));
        std::string answer;
        // Reserved before the failure is armed, so that appending the outcome doesn't allocate and
        // use up the k-th allocation itself.
        answer.reserve(16384);
        // Taken after the reservation, so the buffer of the answer counts on both sides of the
        // comparison.
        const long held = HeldAllocations();
        bool failed = false;
        {
          FailingAllocation failing(k, persistent);
          c.run(answer);
          // Disarmed before the result is read, and the guard is gone before the checks below,
          // which may allocate for their own messages.
          failing.Disarm();
          failed = failing.Failed();
        }
        EXPECT_EQ(HeldAllocations(), held);
        EXPECT_EQ(answer, failed ? std::string(c.failure) : undisturbed);
        // Stops at the first mismatch: the following values of k would mostly repeat it, and the
        // loop might not come to its end.
        if (testing::Test::HasFailure()) return;
        if (!failed) break;
      }
    }
  }
  EXPECT_TRUE(LockIsFree(engine));
}

// A failure inside the engine's query (here the system probe throws) is contained: 1, a null
// target, the lock free.
TEST_F(Queries, FailuresInsideTheEngineAreContained) {
  StartChainOfThree();
  seam.ThrowOn(SeamCall::QueryParentProcessId);
  wchar_t* json = reinterpret_cast<wchar_t*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainJson(engine, 300, &json), 1);
  EXPECT_EQ(json, nullptr);
  // The throw is armed again for each query, so the second one meets a failure of its own.
  seam.ThrowOn(SeamCall::QueryParentProcessId);
  ProcessEntryList* list = reinterpret_cast<ProcessEntryList*>(0x1234);
  EXPECT_EQ(QueryGetProcessChainList(engine, 300, &list), 1);
  EXPECT_EQ(list, nullptr);
  // A query at time 0 still reads the system clock, and that is where this failure strikes.
  seam.ThrowOn(SeamCall::SystemTimeNow);
  PatternedDetail detail;
  EXPECT_EQ(QueryGetProcessDetailAtTime(engine, 300, 0, &detail.d), 1);
  EXPECT_TRUE(detail.Untouched());
  // The key probe runs outside the engine: what it raises stops at the plugin object's barrier.
  IProcessEnv* env = nullptr;
  // Goes through the plugin object, because QueryCalcProcessUid itself lets the exception out.
  ASSERT_EQ(S_OK, ZuDllGetInterface(IID_IProcessEnv, reinterpret_cast<void**>(&env)));
  // Process 300 is running, yet its key calculation reads the calendar clock too, so the throw
  // reaches it.
  seam.ThrowOn(SeamCall::CalendarSecondsNow);
  uint64_t uid = 77;
  EXPECT_EQ(env->CalcProcessUid(300, &uid), 1);
  EXPECT_EQ(uid, 77u);
  env->Release();
  EXPECT_TRUE(LockIsFree(engine));
}

// The block is allocated, and the host's memory written, with the tree lock released.
TestEngine* g_watchedEngine = nullptr;
// The counters and the engine pointer are globals because the allocator is a plain function and
// can't carry state.
std::atomic<int> g_allocationsUnderLock{0};
std::atomic<int> g_allocations{0};

void* WatchingAllocator(size_t bytes) {
  ++g_allocations;
  // A nonzero state of the fallback lock means someone holds it. This works only for an engine in
  // fallback mode, which the test asserts first.
  if (g_watchedEngine->Fallback().State() != 0) ++g_allocationsUnderLock;
  // Plain malloc, so that QueryFreeResult can free the block even after the previous allocator is
  // back in place.
  return std::malloc(bytes);
}

// Stands outside the fixture because it needs an engine built in fallback mode.
TEST(QueriesLocking, LockIsReleasedBeforeAllocation) {
  ScriptedSeam seam;
  TestEngine engine(CZuShareLock::Mode::Fallback);
  ASSERT_FALSE(engine.UsesSlimLock());
  for (uint32_t pid : {100u, 200u}) {
    // Pid 100 gets parent 0 and pid 200 gets parent 100, which makes a chain of two. The uid is
    // simply the pid here, so 200 serves as both keys below.
    seam.AddProcess(pid, pid - 100, ScriptedSeam::Ft(pid));
    ProcessItem* item = engine.AllocateItem();
    item->ProcessId = pid;
    item->ParentProcessId = pid - 100;
    item->ProcessUid = pid;
    ASSERT_EQ(engine.Insert(item), 1);
  }
  // Must be set before the allocator is installed, since that one dereferences it on every call.
  g_watchedEngine = &engine;
  g_allocations = 0;
  g_allocationsUnderLock = 0;
  const QueryBlockAllocator previous = SetQueryBlockAllocator(WatchingAllocator);
  wchar_t* json = nullptr;
  ProcessEntryList* list = nullptr;
  EXPECT_EQ(QueryGetProcessChainJson(engine, 200, &json), 0);
  EXPECT_EQ(QueryGetProcessChainListByUid(engine, 200, &list), 0);
  SetQueryBlockAllocator(previous);
  g_watchedEngine = nullptr;
  // One block per query. This also shows that the watching allocator was really used, without
  // which the zero below would mean nothing.
  EXPECT_EQ(g_allocations.load(), 2);
  EXPECT_EQ(g_allocationsUnderLock.load(), 0);
  EXPECT_EQ(list->Count, 2u);
  QueryFreeResult(json);
  QueryFreeResult(list);
}

// Host threads query without pause while the worker inserts, marks exits and prunes,
// until they are done. Every answer is either a clean failure or a well-formed result about the
// id asked for.
TEST_F(Queries, HostThreadsQueryWhileTheTreeChanges) {
  constexpr uint32_t kBase = 1000;
  constexpr int kHosts = 4;
  constexpr int kRounds = 400;
  Start(kBase, 1, 1);  // a root that stays
  std::atomic<int> hostsDone{0};
  std::atomic<int> faults{0};
  std::atomic<int> answers{0};
  std::atomic<int> generations{0};
  // The hosts start once the tree has changed: on a loaded machine they could otherwise finish
  // every round before the worker made one change.
  std::promise<void> firstChange;
  std::shared_future<void> changed = firstChange.get_future().share();

  std::thread worker([&] {
    for (int g = 0; hostsDone.load() < kHosts; ++g) {
      const uint32_t pid = kBase + 1 + static_cast<uint32_t>(g % 20);
      const uint64_t creation = Ft(100 + static_cast<uint64_t>(g));
      // The previous holder of the id ends, a new instance starts under the root.
      seam.RemoveProcess(pid);
      engine.SetUnlive(pid, kBase);
      seam.Advance(1);
      seam.AddProcess(pid, kBase, creation);
      ProcessItem* item = engine.AllocateItem();
      item->ProcessId = pid;
      item->ParentProcessId = kBase;
      item->ProcessUid = pid ^ creation;
      item->ProcessCommandLine = std::wstring(static_cast<size_t>(50 + g % 100), L'x');
      if (!engine.Insert(item)) engine.ReleaseItem(item);
      if (g % 5 == 4) engine.ClearDeadItem(0);
      generations = g + 1;
      if (g == 0) firstChange.set_value();
    }
  });

  auto host = [&](uint32_t seed) {
    uint32_t n = seed;
    for (int round = 0; round < kRounds; ++round) {
      n = n * 1103515245u + 12345u;
      const uint32_t pid = kBase + (n >> 16) % 22;
      wchar_t* json = nullptr;
      ProcessEntryList* list = nullptr;
      PatternedDetail detail;
      uint64_t uid = 0;
      PatternedDetail root;
      if (QueryGetProcessDetail(engine, kBase, &root.d) != 0 || root.d.ProcessId != kBase) ++faults;
      if (QueryGetProcessChainJson(engine, pid, &json) == 0) {
        if (!json || std::wcsstr(json, (L"\"ProcessId\" : " + std::to_wstring(pid)).c_str()) == nullptr) ++faults;
        QueryFreeResult(json);
        ++answers;
      } else if (json) {
        ++faults;
      }
      if (QueryGetProcessChainList(engine, pid, &list) == 0) {
        const ProcessEntry& first = EntryAt(list, 0);
        if (list->Count < 1 || list->Count > 2 || first.ProcessId != pid) ++faults;
        if (list->Count == 2 && EntryAt(list, 1).ProcessId != kBase) ++faults;
        const uint64_t startUid = first.ProcessUid;
        QueryFreeResult(list);
        if (QueryGetProcessChainListByUid(engine, startUid, &list) == 0) {
          if (EntryAt(list, 0).ProcessUid != startUid) ++faults;
          QueryFreeResult(list);
        }
        ++answers;
      }
      if (QueryGetProcessDetail(engine, pid, &detail.d) == 0) {
        if (detail.d.ProcessId != pid || detail.d.Reserved0 != 0xCDCDCDCDu) ++faults;
        if (QueryFindProcessUid(engine, pid, detail.d.ParentProcessId, &uid) != 0 && pid == kBase) ++faults;
        ++answers;
      } else if (!detail.Untouched()) {
        ++faults;
      }
    }
  };
  std::vector<std::thread> hosts;
  for (uint32_t t = 0; t < kHosts; ++t) {
    hosts.emplace_back([&, t] {
      changed.wait();
      host(t + 1);
      ++hostsDone;
    });
  }
  for (std::thread& t : hosts) t.join();
  worker.join();

  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(answers.load(), 0);
  EXPECT_GT(generations.load(), 0);
  EXPECT_TRUE(LockIsFree(engine));
  EXPECT_EQ(engine.GetAllocatedCount(), engine.GetNodeCount());
}

// Queries reuse working buffers between calls; more threads than the module keeps buffers
// for, each on chains of its own with texts of different lengths, must each get exactly
// their own chain's texts.
TEST_F(Queries, ManyHostThreadsEachGetTheirOwnChain) {
  constexpr int kThreads = 40;
  auto commandLine = [](uint32_t pid) { return std::wstring(static_cast<size_t>(pid % 97) * 7, L'a' + pid % 26); };
  for (uint32_t t = 0; t < kThreads; ++t) {
    const uint32_t root = 1000 + 8 * t, child = root + 4;
    Start(root, 1, 10, [&](ProcessItem& item) { item.ProcessCommandLine = commandLine(root); });
    Start(child, root, 20, [&](ProcessItem& item) { item.ProcessCommandLine = commandLine(child); });
  }
  // Each thread compares its answers with texts built before the race: its own command
  // lines, and the first JSON text it got, which is parsed and checked once at the end. The
  // race itself allocates only in the module, so it measures the queries, not the test.
  struct Host {
    std::wstring childLine, rootLine, firstJson;
    int faults = 0;
  };
  std::vector<Host> results(kThreads);
  std::atomic<bool> go{false};
  std::vector<std::thread> hosts;
  for (uint32_t t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      const uint32_t root = 1000 + 8 * t, child = root + 4;
      const uint64_t uid = UidOf(child, 20);
      Host& host = results[t];
      host.childLine = commandLine(child);
      host.rootLine = commandLine(root);
      while (!go.load()) std::this_thread::yield();
      for (int round = 0; round < 200; ++round) {
        ProcessEntryList* list = nullptr;
        if (QueryGetProcessChainListByUid(engine, uid, &list) != 0 || list->Count != 2 ||
            EntryAt(list, 0).ProcessCommandLine != host.childLine ||
            EntryAt(list, 1).ProcessCommandLine != host.rootLine)
          ++host.faults;
        QueryFreeResult(list);
        wchar_t* json = nullptr;
        if (QueryGetProcessChainJsonByUid(engine, uid, &json) != 0 || json == nullptr) {
          ++host.faults;
        } else if (round == 0) {
          host.firstJson = json;
        } else if (host.firstJson != json) {
          ++host.faults;
        }
        QueryFreeResult(json);
        ProcessDetail detail = {};
        if (QueryGetProcessDetailByUid(engine, uid, &detail) != 0 ||
            detail.ParentProcessCommandLine != host.rootLine || detail.ProcessCommandLine != host.childLine)
          ++host.faults;
      }
    });
  }
  go = true;
  for (std::thread& t : hosts) t.join();
  for (uint32_t t = 0; t < kThreads; ++t) {
    const Host& host = results[t];
    EXPECT_EQ(host.faults, 0) << "thread " << t;
    Json::Value doc;
    ASSERT_TRUE(ParseJson(host.firstJson.c_str(), doc)) << "thread " << t;
    ASSERT_EQ(doc.size(), 2u) << "thread " << t;
    EXPECT_EQ(doc[0]["ProcessId"].asInt(), static_cast<int>(1000 + 8 * t + 4)) << "thread " << t;
    EXPECT_EQ(doc[0]["ProcessCommandLine"].asString(), Utf8(host.childLine)) << "thread " << t;
    EXPECT_EQ(doc[1]["ProcessCommandLine"].asString(), Utf8(host.rootLine)) << "thread " << t;
  }
}


// The answers of the kept result blocks against plain zero-filled blocks from malloc.
class KeptBlocks : public Queries {
 protected:
  // A block's bytes as the host may read them.
  static std::string JsonBytes(const wchar_t* json) {
    return std::string(reinterpret_cast<const char*>(json), (std::wcslen(json) * 2 + 8));
  }
  static std::string ListBytes(const ProcessEntryList* list) {
    return std::string(reinterpret_cast<const char*>(list), 8 + list->Count * kEntryBytes);
  }
  struct PlainBlocks {
    PlainBlocks() : previous(SetQueryBlockAllocator([](size_t n) { return std::malloc(n); })) {}
    ~PlainBlocks() { SetQueryBlockAllocator(previous); }
    QueryBlockAllocator previous;
  };
  // One query's answer as bytes, the block freed: 'j' JSON by id, 'J' by key, 'l' list by id,
  // 'L' list by key.
  std::string Answer(char kind, uint32_t pid, uint64_t uid, void** held = nullptr) {
    void* block = nullptr;
    std::string bytes;
    if (kind == 'j' || kind == 'J') {
      wchar_t* json = nullptr;
      const int32_t r = kind == 'j' ? QueryGetProcessChainJson(engine, pid, &json)
                                    : QueryGetProcessChainJsonByUid(engine, uid, &json);
      if (r != 0) return "failed";
      bytes = JsonBytes(json);
      block = json;
    } else {
      ProcessEntryList* list = nullptr;
      const int32_t r = kind == 'l' ? QueryGetProcessChainList(engine, pid, &list)
                                    : QueryGetProcessChainListByUid(engine, uid, &list);
      if (r != 0) return "failed";
      bytes = ListBytes(list);
      block = list;
    }
    if (held) *held = block;
    else QueryFreeResult(block);
    return bytes;
  }
  std::string PlainAnswer(char kind, uint32_t pid, uint64_t uid) {
    PlainBlocks plain;
    return Answer(kind, pid, uid);
  }

  // Chains whose texts differ in length: 400 <- 404 long, 300 <- 200 <- 100 short, and a chain
  // of 12 (its list larger than a kept block) from 2000 up.
  void StartChains() {
    StartChainOfThree();
    const std::wstring longPath(1100, L'P'), longCommand(5000, L'C'), longDir(900, L'D');
    auto fillLong = [&](ProcessItem& item) {
      item.ProcessPath = longPath;
      item.ProcessCommandLine = longCommand;
      item.ProcessWorkDirectory = longDir;
      item.ProcessSignName = L"\u4e2d\u6587 signer";
    };
    Start(400, 1, 40, fillLong);
    Start(404, 400, 41, fillLong);
    for (uint32_t i = 0; i < 12; ++i) Start(2000 + 4 * i, i ? 2000 + 4 * (i - 1) : 1, 100 + i);
  }
  struct Ask {
    char kind;
    uint32_t pid;
    uint64_t uid;
  };
  std::vector<Ask> Asks() {
    std::vector<Ask> asks;
    const std::pair<uint32_t, uint64_t> starts[] = {
        {404, UidOf(404, 41)}, {300, UidOf(300, 30)}, {100, UidOf(100, 10)}, {2044, UidOf(2044, 111)}};
    for (const char kind : {'j', 'J', 'l', 'L'})
      for (const auto& s : starts) asks.push_back({kind, s.first, s.second});
    return asks;
  }
};

// Long answers, then short ones in the same blocks, then JSON where lists were and back:
// byte for byte what plain zero-filled blocks give, whichever order the host frees them in
// and on whichever thread.
TEST_F(KeptBlocks, AnswerByteForByteAsPlainBlocks) {
  StartChains();
  const std::vector<Ask> asks = Asks();
  std::vector<std::string> plain;
  for (const Ask& a : asks) plain.push_back(PlainAnswer(a.kind, a.pid, a.uid));
  for (const std::string& p : plain) ASSERT_NE(p, "failed");
  std::mt19937 rng(5);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<size_t> order(asks.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // Some answers are held while the next ones are asked, then freed here or on another thread.
    std::vector<void*> held;
    for (size_t i : order) {
      void* block = nullptr;
      const bool hold = rng() % 3 == 0;
      EXPECT_EQ(Answer(asks[i].kind, asks[i].pid, asks[i].uid, hold ? &block : nullptr), plain[i])
          << asks[i].kind << " " << asks[i].pid;
      if (hold) held.push_back(block);
    }
    std::shuffle(held.begin(), held.end(), rng);
    const size_t half = held.size() / 2;
    std::thread([&] {
      for (size_t i = 0; i < half; ++i) EXPECT_EQ(QueryFreeResult(held[i]), 0);
    }).join();
    for (size_t i = half; i < held.size(); ++i) EXPECT_EQ(QueryFreeResult(held[i]), 0);
  }
}

// Blocks the host never gives back: far more than the kept ones are held at once, and every
// answer is still whole and right; the kept memory stays what it was.
TEST_F(KeptBlocks, BlocksHeldByTheHostPastTheKeptOnes) {
  StartChains();
  const std::string longList = PlainAnswer('L', 0, UidOf(404, 41));
  const std::string shortJson = PlainAnswer('J', 0, UidOf(300, 30));
  std::vector<void*> held;
  for (int i = 0; i < 100; ++i) {
    void* block = nullptr;
    EXPECT_EQ(Answer(i % 2 ? 'L' : 'J', 0, i % 2 ? UidOf(404, 41) : UidOf(300, 30), &block),
              i % 2 ? longList : shortJson)
        << i;
    held.push_back(block);
  }
  // Held blocks are the host's: nothing asked later touches them.
  for (int i = 0; i < 100; ++i) {
    const std::string now = i % 2 ? ListBytes(static_cast<ProcessEntryList*>(held[i]))
                                  : JsonBytes(static_cast<wchar_t*>(held[i]));
    EXPECT_EQ(now, i % 2 ? longList : shortJson) << i;
  }
  for (void* b : held) QueryFreeResult(b);
  EXPECT_EQ(Answer('L', 0, UidOf(404, 41)), longList);
}

// Many host threads at once, each on its own chains, freeing some answers on a neighbour's
// thread: every answer is what plain blocks give.
TEST_F(KeptBlocks, HostThreadsShareTheKeptBlocks) {
  StartChains();
  const std::vector<Ask> asks = Asks();
  std::vector<std::string> plain;
  for (const Ask& a : asks) plain.push_back(PlainAnswer(a.kind, a.pid, a.uid));
  constexpr int kThreads = 12;
  std::vector<std::atomic<void*>> handover(kThreads);
  for (auto& h : handover) h = nullptr;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t + 11));
      for (int i = 0; i < 300; ++i) {
        const size_t k = rng() % asks.size();
        void* block = nullptr;
        if (Answer(asks[k].kind, asks[k].pid, asks[k].uid, &block) != plain[k]) ++wrong;
        if (void* other = handover[(t + 1) % kThreads].exchange(block)) QueryFreeResult(other);
        if (void* mine = handover[t].exchange(nullptr)) QueryFreeResult(mine);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (auto& h : handover) QueryFreeResult(h.exchange(nullptr));
  EXPECT_EQ(wrong.load(), 0);
}


// Blocks that do not come from the kept ones (a list larger than a kept block, and any list
// while every kept block is out) go back to the C runtime heap: asked for and freed thousands
// of times, they leave nothing committed behind.
TEST_F(KeptBlocks, BlocksFromTheHeapGoBackToIt) {
  StartChains();
  std::vector<void*> held;
  for (int i = 0; i < 40; ++i) {
    void* block = nullptr;
    Answer('L', 0, UidOf(300, 30), &block);
    held.push_back(block);
  }
  const std::string deep = PlainAnswer('L', 0, UidOf(2044, 111));
  const std::string small = PlainAnswer('L', 0, UidOf(300, 30));
  auto round = [&] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(Answer('L', 0, UidOf(2044, 111)), deep);
      ASSERT_EQ(Answer('L', 0, UidOf(300, 30)), small);
    }
  };
  round();
  const size_t before = CommittedPrivateBytes();
  for (int r = 0; r < 10; ++r) round();
  // Kept by mistake, the 2,000 blocks of 148 KB and 37 KB would be 360 MB.
  EXPECT_LT(static_cast<double>(CommittedPrivateBytes()) - static_cast<double>(before), 8.0 * 1024 * 1024);
  for (void* b : held) QueryFreeResult(b);
}

}  // namespace
