// A private engine over a scripted seam, with shorthands for filling it.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/scripted_seam.h"
#include "common/trace_capture.h"
#include "engine/process_env_library.h"
#include "support/trace_streams.h"

// Opens the protected steps to the tests. Its peeks at the tree run on the test's own thread
// while no other thread is inside the engine, so they go without the tree lock.
class TestEngine : public CZuProcessEnvLibrary {
 public:
  using CZuProcessEnvLibrary::_Delete;
  using CZuProcessEnvLibrary::CZuProcessEnvLibrary;

  // The linked record the rule finds (the test's own thread is the only user).
  ProcessItem* Linked(Rule rule, uint32_t pid, uint32_t parent = vex::kUnknownPid) VEX_NO_THREAD_SAFETY_ANALYSIS {
    ProcessItem key;
    key.ProcessId = pid;
    key.ParentProcessId = parent;
    return FindItem(rule, key);
  }

  // Offers a record with these ids and key; the record if it was linked, else null (released).
  ProcessItem* InsertRecord(uint32_t pid, uint32_t parent, uint64_t uid, const wchar_t* path = L"") {
    ProcessItem* item = AllocateItem();
    item->ProcessId = pid;
    item->ParentProcessId = parent;
    item->ProcessUid = uid;
    item->ProcessPath = path;
    if (Insert(item)) return item;
    ReleaseItem(item);
    return nullptr;
  }

  std::vector<ProcessItem*> Items() VEX_NO_THREAD_SAFETY_ANALYSIS {
    std::vector<ProcessItem*> out;
    ForEachItem([&](ProcessItem& item) { out.push_back(&item); });
    return out;
  }
};

// Empty when the list is well formed, every parent link points into it, every count of
// children is true and the counters agree with the list.
inline std::string TreeFault(TestEngine& engine) VEX_NO_THREAD_SAFETY_ANALYSIS {
  std::set<const ProcessItem*> linked;
  std::map<const ProcessItem*, int> children;
  const ListLink* head = &engine.ListHead;
  for (const ListLink* l = head->Flink; l != head; l = l->Flink) {
    if (l->Flink->Blink != l || l->Blink->Flink != l) return "a list link is broken";
    if (!linked.insert(reinterpret_cast<const ProcessItem*>(l)).second) return "the list loops";
  }
  for (const ProcessItem* item : linked) {
    if (item->ParentPtr && !linked.count(item->ParentPtr)) return "a parent link points outside the tree";
    if (item->ParentPtr) ++children[item->ParentPtr];
  }
  for (const ProcessItem* item : linked) {
    if (item->ChildCount != children[item]) return "a child count is off for " + std::to_string(item->ProcessId);
  }
  if (engine.GetNodeCount() != static_cast<int32_t>(linked.size())) return "NodeCount is off";
  if (engine.GetAllocatedCount() != static_cast<int32_t>(linked.size())) return "a record was lost or kept";
  return {};
}

// True when no path left the lock held: it can be taken exclusively at once. Asked with no
// other thread inside the engine, so nothing else may hold it for a moment.
inline bool LockIsFree(CZuShareLock& lock) {
  if (!lock.TryWriteLock()) return false;
  lock.WriteUnlock();
  return true;
}

// Scripts a running process and offers `engine` a record of it, released again when refused;
// Insert's result.
inline int StartProcess(ScriptedSeam& seam, CZuProcessEnvLibrary& engine, uint32_t pid, uint32_t parent,
                        uint64_t creation, const wchar_t* path = L"", const wchar_t* commandLine = L"") {
  seam.AddProcess(pid, parent, creation);
  ProcessItem* item = engine.AllocateItem();
  item->ProcessId = pid;
  item->ParentProcessId = parent;
  item->ProcessUid = pid ^ creation;
  item->ProcessPath = path;
  item->ProcessCommandLine = commandLine;
  const int inserted = engine.Insert(item);
  if (!inserted) engine.ReleaseItem(item);
  return inserted;
}

class EngineTest : public ::testing::Test {
 protected:
  static constexpr uint64_t Ft(uint64_t seconds) { return ScriptedSeam::Ft(seconds); }

  // Scripts a running process and offers the engine a record of it; Insert's result.
  int Start(uint32_t pid, uint32_t parent, uint64_t creationSeconds, const wchar_t* path = L"") {
    return StartProcess(seam, engine, pid, parent, Ft(creationSeconds), path);
  }

  ProcessItem* Live(uint32_t pid) { return engine.Linked(CZuProcessEnvLibrary::Rule::MatchLivePid, pid); }

  ScriptedSeam seam;
  TestEngine engine;
};
