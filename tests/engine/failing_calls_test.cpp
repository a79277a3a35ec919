// Every operation of the tree with each system call it makes failing in turn, and with the
// k-th allocation it makes failing, for every k it reaches: the answer is the operation's
// failure or its ordinary answer, the tree stays whole (no record lost, none half-linked), and
// nothing the operation allocated is left behind.
#define VEX_REPLACE_OPERATOR_NEW
#include "common/failing_allocations.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "tests/reference/record_forms.h"

namespace {

using Rule = CZuProcessEnvLibrary::Rule;
constexpr uint64_t Ft(uint64_t seconds) { return ScriptedSeam::Ft(seconds); }
// When the new holder of id 600 started: shortly before the world's clock stops.
constexpr uint64_t kReusedAt = ScriptedSeam::kDefaultNow + 215 * ScriptedSeam::kSecond;

// A small tree with a bit of everything: a chain whose middle has exited, a record ready to
// be pruned, a record under an unknown parent, and an exited holder of a reused id.
struct World {
  World() {
    // Every kind of seam call once, so the seam's own bookkeeping is in place before any
    // allocation is counted.
    uint32_t parent = 0;
    seam.QueryProcessTimes(1);
    seam.QueryParentProcessId(1, &parent);
    seam.SystemTimeNow();
    seam.CalendarSecondsNow();

    Start(100, 4, 10, L"C:\\root.exe", L"root /a");
    Start(200, 100, 20, L"C:\\middle.exe", L"middle /b");
    Start(300, 200, 30, L"C:\\leaf.exe", L"leaf /c");
    Start(400, 100, 40, L"C:\\gone.exe", L"gone");
    Start(500, vex::kUnknownPid, 50, L"C:\\orphan.exe", L"");
    Start(600, 300, 60, L"C:\\old holder.exe", L"old");
    seam.Advance(100);
    engine.SetUnlive(200, 100);
    engine.SetUnlive(400, 100);
    seam.RemoveProcess(400);
    seam.Advance(120);
    // 600 ended unseen and runs again as a new process under the same parent.
    seam.AddProcess(600, 300, kReusedAt);
    // 700 has just started under 300; the insertion cases offer it.
    seam.AddProcess(700, 300, ScriptedSeam::kDefaultNow);
  }

  void Start(uint32_t pid, uint32_t parent, uint64_t seconds, const wchar_t* path, const wchar_t* commandLine) {
    StartProcess(seam, engine, pid, parent, Ft(seconds), path, commandLine);
  }

  ScriptedSeam seam;
  TestEngine engine;
};

// Everything the tree holds, one line per record in list order; `withExitTimes` false leaves
// out what a failed cleanup pass may already have stamped.
std::string Snapshot(TestEngine& engine, bool withExitTimes = true) {
  std::ostringstream out;
  for (ProcessItem* item : engine.Items()) {
    out << item->ProcessId << " " << item->ParentProcessId << " " << item->ProcessUid << " "
        << item->ParentProcessUid << " " << item->CreationTime << " " << item->IsLive << " " << item->ChildCount
        << " parent " << (item->ParentPtr ? static_cast<int64_t>(item->ParentPtr->ProcessId) : -1) << " texts "
        << item->ProcessPath.size() << "/" << item->ParentProcessPath.size() << "/"
        << item->ParentProcessCommandLine.size();
    if (withExitTimes) out << " exit " << item->ExitTime;
    out << "\n";
  }
  out << "nodes " << engine.GetNodeCount() << " allocated " << engine.GetAllocatedCount();
  return out.str();
}

struct Operation {
  const char* name;
  // Runs the operation and appends its answer (the buffer has room; appending allocates
  // nothing).
  std::function<void(TestEngine&, std::string&)> run;
  std::string failure;      // the answer when the operation fails
  bool changesTree;         // a success may keep or free records
  const wchar_t* failureTrace;  // the engine line of a failure, or null
  bool cleanupPass = false; // a failed pass keeps the exit times it had stamped
};

// A chain's answer as its caller reads it: the entries of a failed query are discarded.
void Append(std::string& answer, int result, const ProcessItemArray& chain) {
  answer += result ? "1 " : "0 ";
  if (!result) return;
  for (const ProcessItem& item : chain) {
    answer += std::to_string(item.ProcessId).c_str();
    answer += ' ';
  }
}

// A new record under `parent`, offered to Insert; released again when refused.
void Offer(TestEngine& engine, std::string& answer, uint32_t pid, uint32_t parent, uint64_t creation) {
  ProcessItem* item = engine.AllocateItem();
  if (!item) {
    answer += "0";
    return;
  }
  item->ProcessId = pid;
  item->ParentProcessId = parent;
  item->ProcessUid = pid ^ creation;
  const int inserted = engine.Insert(item);
  if (!inserted) engine.ReleaseItem(item);
  answer += inserted ? "1" : "0";
}

std::vector<Operation> Operations() {
  auto found = [](bool ok, const ProcessItem& item, std::string& answer) {
    answer += ok ? std::to_string(item.ProcessId).c_str() : "none";
  };
  return {
      {"Insert under a live parent",
       [](TestEngine& e, std::string& a) { Offer(e, a, 700, 300, ScriptedSeam::kDefaultNow); },
       "0", true, L"_Insert 执行异常"},
      {"Insert of a duplicate", [](TestEngine& e, std::string& a) { Offer(e, a, 300, 200, Ft(30)); }, "0", true,
       L"_Insert 执行异常"},
      {"Insert of a process that took a live record's id",
       [](TestEngine& e, std::string& a) { Offer(e, a, 600, 300, kReusedAt); },
       "0", true, L"_Insert 执行异常"},
      {"FindLiveProcess",
       [found](TestEngine& e, std::string& a) {
         ProcessItem out;
         found(FindLiveProcess(e, 300, out), out, a);
       },
       "none", false, nullptr},
      {"FindProcessByUid of an exited record",
       [found](TestEngine& e, std::string& a) {
         ProcessItem out;
         found(FindProcessByUid(e, 200 ^ Ft(20), out), out, a);
       },
       "none", false, nullptr},
      {"FindLiveProcessWithParent",
       [found](TestEngine& e, std::string& a) {
         ProcessItem out;
         found(FindLiveProcessWithParent(e, 500, 77, out), out, a);
       },
       "none", false, nullptr},
      {"FindProcessAtTime in the past",
       [found](TestEngine& e, std::string& a) {
         ProcessItem out;
         found(FindProcessAtTime(e, 200, Ft(25), out), out, a);
       },
       "none", false, nullptr},
      {"GetProcessChain",
       [](TestEngine& e, std::string& a) {
         ProcessItemArray chain;
         const int result = GetProcessChain(e, 300, chain);
         Append(a, result, chain);
       },
       "0 ", false, nullptr},
      {"GetProcessChainByUid",
       [](TestEngine& e, std::string& a) {
         ProcessItemArray chain;
         const int result = GetProcessChainByUid(e, 300 ^ Ft(30), chain);
         Append(a, result, chain);
       },
       "0 ", false, nullptr},
      {"SetUnlive", [](TestEngine& e, std::string& a) { a += e.SetUnlive(300, 200) ? "1" : "0"; }, "0", true,
       L"_SetUnlive 执行异常"},
      {"ClearDeadItem",
       [](TestEngine& e, std::string& a) {
         e.ClearDeadItem(60);
         a += "done";
       },
       "done", true, L"_ClearDeadItem 执行异常", true},
  };
}

// The answer and the tree an operation leaves when nothing fails.
struct Outcome {
  std::string answer;
  std::string tree;
};

Outcome Undisturbed(const Operation& op) {
  World world;
  Outcome o;
  op.run(world.engine, o.answer);
  o.tree = Snapshot(world.engine);
  return o;
}

// Holds one run to what it must give: with nothing failed, the ordinary answer and tree (true:
// the walk through the failures is over); else the failure answer over the tree as it was.
bool Judge(const Operation& op, World& world, const Outcome& want, const std::string& before,
           const std::string& answer, bool failed) {
  EXPECT_EQ(TreeFault(world.engine), "");
  if (!failed) {
    EXPECT_EQ(answer, want.answer);
    EXPECT_EQ(Snapshot(world.engine), want.tree);
    return true;
  }
  EXPECT_EQ(answer, op.failure);
  EXPECT_EQ(Snapshot(world.engine, !op.cleanupPass), before);
  EXPECT_TRUE(LockIsFree(world.engine));
  return false;
}

TEST(FailingCalls, EachAllocationOfEachOperationFailsInTurn) {
  for (const Operation& op : Operations()) {
    const Outcome want = Undisturbed(op);
    for (bool persistent : {false, true}) {
      for (long k = 1;; ++k) {
        SCOPED_TRACE(testing::Message() << op.name << ", allocation " << k << (persistent ? " on" : ""));
        World world;
        const std::string before = Snapshot(world.engine, !op.cleanupPass);
        std::string answer;
        answer.reserve(256);
        bool failed = false;
        long held = 0;
        {
          const long heldBefore = HeldAllocations();
          FailingAllocation failing(k, persistent);
          op.run(world.engine, answer);
          failing.Disarm();
          failed = failing.Failed();
          held = HeldAllocations() - heldBefore;
        }
        // What a query or a failed change allocated, it has given back.
        if (!op.changesTree || failed) {
          EXPECT_EQ(held, 0);
        }
        const bool done = Judge(op, world, want, before, answer, failed);
        if (testing::Test::HasFailure()) return;
        if (done) break;
      }
    }
  }
}

TEST(FailingCalls, EachSystemCallOfEachOperationFailsInTurn) {
  const SeamCall kCalls[] = {SeamCall::QueryProcessTimes, SeamCall::QueryParentProcessId, SeamCall::SystemTimeNow,
                             SeamCall::CalendarSecondsNow};
  for (const Operation& op : Operations()) {
    const Outcome want = Undisturbed(op);
    for (SeamCall call : kCalls) {
      for (int skip = 0;; ++skip) {
        SCOPED_TRACE(testing::Message() << op.name << ", seam call " << static_cast<int>(call) << " #" << skip);
        World world;
        const std::string before = Snapshot(world.engine, !op.cleanupPass);
        const int callsBefore = world.seam.Calls(call);
        std::string answer;
        std::wstring trace;
        {
          TraceCapture capture(g_TraceEngine);
          world.seam.ThrowOn(call, skip);
          op.run(world.engine, answer);
          world.seam.ClearThrows();
          trace = capture.Text();
        }
        const bool failed = world.seam.Calls(call) - callsBefore > skip;
        if (failed) {
          EXPECT_EQ(trace, op.failureTrace ? op.failureTrace : L"");
        }
        const bool done = Judge(op, world, want, before, answer, failed);
        if (testing::Test::HasFailure()) return;
        if (done) break;
      }
    }
  }
}

}  // namespace
