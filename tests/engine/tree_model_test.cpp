// Random sequences of starts, exits, missed exits, id reuse and cleanup passes, applied to the
// engine and to the plain model of its rules; every answer of every query is compared, and
// the whole list after every change. A short run belongs to the test suite; the long run is
// the same test with VEX_MODEL_OPERATIONS (and VEX_MODEL_SEED) set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/tree_model.h"
#include "tests/reference/record_forms.h"

namespace {

using tree_model::kAllOnes;
using tree_model::kUnknownPid;

// The record's serial rides in its working directory, which nothing in the tree touches.
long SerialOf(const ProcessItem& item) { return std::stol(item.ProcessWorkDirectory.str()); }

struct Figures {
  long operations = 0;
  long answers = 0;
  long accepted = 0;
  long refused = 0;
  long reuses = 0;
  long marked = 0;
  long removed = 0;
  size_t largest = 0;
};

class ModelRun {
 public:
  ModelRun(uint64_t seed, Figures& figures)
      : rng_(seed), model_(system_, now_), figures_(figures) {
    now_ = seam_.Now();
    for (uint32_t pid = 9; pid < 9 + kOrdinaryPids; ++pid) pids_.push_back(pid);
    pids_.push_back(0);
    pids_.push_back(4);
    // Ids 0 and 4 run from the start, as they do on the machine.
    Script(0, kUnknownPid, 0);
    Script(4, 0, 0);
  }

  // Empty while engine and model agree; otherwise what differed, with the recent history.
  std::string Step() {
    AdvanceClock();
    std::string diff = Mutate();
    if (diff.empty()) diff = CompareLists();
    for (int i = 0; i < 4 && diff.empty(); ++i) diff = Query();
    ++figures_.operations;
    figures_.largest = std::max(figures_.largest, model_.list.size());
    if (!diff.empty()) {
      std::ostringstream out;
      out << diff << "\nlast operations:";
      for (const std::string& line : history_) out << "\n  " << line;
      return out.str();
    }
    return {};
  }

 private:
  static constexpr uint32_t kOrdinaryPids = 24;

  uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  bool Chance(uint32_t percent) { return Below(100) < percent; }
  uint64_t Random64() { return std::uniform_int_distribution<uint64_t>()(rng_); }

  void Log(std::string line) {
    history_.push_back(std::move(line));
    if (history_.size() > 40) history_.pop_front();
  }

  void AdvanceClock() {
    const uint32_t roll = Below(100);
    uint64_t seconds = roll < 35 ? 0 : roll < 65 ? Below(4) : roll < 92 ? 10 + Below(110) : 600 + Below(5000);
    seam_.Advance(seconds);
    now_ = seam_.Now();
  }

  // The system's view is kept twice: in the model's map and in the scripted seam.
  void Script(uint32_t pid, uint32_t parent, uint64_t creation) {
    tree_model::SystemProcess p;
    p.parent = parent;
    p.creation = creation;
    system_[pid] = p;
    seam_.AddProcess(pid, parent, creation);
  }
  void Rescript(uint32_t pid) {
    const tree_model::SystemProcess& p = system_.at(pid);
    ScriptedSeam::Process& s = seam_.ProcessAt(pid);
    s.parent = p.parent;
    s.creation = p.creation;
    s.exit = p.exit;
    s.openable = p.openable;
    s.timesReadable = p.timesReadable;
    s.parentReadable = p.parentReadable;
  }
  void Vanish(uint32_t pid) {
    system_.erase(pid);
    seam_.RemoveProcess(pid);
  }

  uint32_t AnyPid() { return Chance(3) ? pids_[kOrdinaryPids + Below(2)] : pids_[Below(kOrdinaryPids)]; }
  // A running process's id, or any id when none runs.
  uint32_t RunningPid() {
    std::vector<uint32_t> running;
    for (const auto& [pid, p] : system_)
      if (pid >= 8 && p.exit == 0) running.push_back(pid);
    return running.empty() ? AnyPid() : running[Below(static_cast<uint32_t>(running.size()))];
  }

  std::string Mutate() {
    const uint32_t roll = Below(100);
    if (roll < 34) return Start();
    if (roll < 42) return RepeatStart();
    if (roll < 58) return Exit(true);
    if (roll < 64) return Exit(false);
    if (roll < 68) return Obscure();
    if (roll < 72) return StrayExit();
    if (roll < 84) return Prune();
    return {};  // a step of queries only
  }

  // A process starts (reusing its id if one runs under it: that one's exit is never seen)
  // and its start is offered to the tree.
  std::string Start() {
    const uint32_t pid = AnyPid();
    // Now and then a parent id equal to the process's own: a stale holder of the id is then
    // no parent.
    const uint32_t ppid = Chance(10) ? kUnknownPid : Chance(70) ? RunningPid() : AnyPid();
    uint64_t creation = now_;
    const uint32_t roll = Below(100);
    if (roll < 6) {
      creation = now_ + (1 + Below(5)) * ScriptedSeam::kSecond;  // a time still to come
    } else if (roll < 12) {
      creation = now_ - (1 + Below(3000)) * ScriptedSeam::kSecond;  // older than it should be
    } else if (roll < 18) {
      // the very creation time of a record with this id
      for (const tree_model::Record& r : model_.list)
        if (r.fields.pid == pid) creation = r.creation;
    }
    if (auto it = system_.find(pid); it != system_.end() && it->second.exit == 0) ++figures_.reuses;
    Script(pid, ppid, creation);

    tree_model::Offer offer;
    offer.pid = pid;
    offer.ppid = ppid;
    const uint32_t uidRoll = Below(100);
    if (uidRoll < 84) {
      offer.uid = uint64_t{pid} ^ creation;
    } else if (uidRoll < 94) {
      const uint64_t second = static_cast<uint32_t>(seam_.CalendarSecondsNow());
      offer.uid = pid ^ ((second << 32) | second);  // a key made from the clock
    } else {
      offer.uid = Random64();
    }
    // Gone again before its start is handled: the system cannot show it any more.
    if (Chance(8)) {
      if (Chance(50)) {
        Vanish(pid);
      } else {
        system_[pid].openable = false;
        Rescript(pid);
      }
    }
    return Offer(offer, "start");
  }

  // The start of a process the system shows is offered again.
  std::string RepeatStart() {
    const uint32_t pid = RunningPid();
    auto it = system_.find(pid);
    if (it == system_.end()) return Start();
    tree_model::Offer offer;
    offer.pid = pid;
    offer.ppid = it->second.parent;
    offer.uid = uint64_t{pid} ^ it->second.creation;
    return Offer(offer, "repeat");
  }

  std::string Offer(tree_model::Offer offer, const char* what) {
    static const wchar_t* const kPaths[] = {L"", L"C:\\a.exe", L"C:\\b.exe", L"C:\\Windows\\c.exe"};
    const long serial = nextSerial_++;
    offer.path = kPaths[Below(4)];
    offer.commandLine = L"run " + std::to_wstring(serial);
    if (Chance(20)) offer.parentPath = L"C:\\given.exe";
    if (Chance(10)) offer.parentCommandLine = L"given";
    if (Chance(30)) offer.parentUid = Random64() >> Below(64);

    ProcessItem* item = engine_.AllocateItem();
    if (!item) return "allocation failed";
    item->ProcessId = offer.pid;
    item->ParentProcessId = offer.ppid;
    item->ProcessUid = offer.uid;
    item->ParentProcessUid = offer.parentUid;
    item->ProcessPath = offer.path;
    item->ProcessCommandLine = offer.commandLine;
    item->ProcessWorkDirectory = std::to_wstring(serial);
    item->ParentProcessPath = offer.parentPath;
    item->ParentProcessCommandLine = offer.parentCommandLine;
    const int inserted = engine_.Insert(item);
    if (!inserted) engine_.ReleaseItem(item);
    const int expected = model_.Insert(serial, offer);
    ++(expected ? figures_.accepted : figures_.refused);

    std::ostringstream line;
    line << what << " #" << serial << " pid " << offer.pid << " ppid " << static_cast<int32_t>(offer.ppid)
         << " uid " << offer.uid << " at " << now_ << " -> " << inserted;
    Log(line.str());
    if (inserted != expected) return "Insert gave " + std::to_string(inserted) + ", the rules " + std::to_string(expected);
    return {};
  }

  // A running process ends; with `seen`, its exit event reaches the tree.
  std::string Exit(bool seen) {
    const uint32_t pid = RunningPid();
    auto it = system_.find(pid);
    if (it == system_.end()) return {};
    const uint32_t ppid = it->second.parent;
    if (Chance(30)) {
      Vanish(pid);
    } else {
      it->second.exit = now_;
      Rescript(pid);
    }
    std::ostringstream line;
    line << (seen ? "exit " : "missed exit ") << pid << " ppid " << static_cast<int32_t>(ppid) << " at " << now_;
    Log(line.str());
    if (!seen) return {};
    uint32_t eventParent = ppid;
    if (Chance(10)) eventParent = Chance(50) ? kUnknownPid : AnyPid();
    const int marked = engine_.SetUnlive(pid, eventParent);
    const int expected = model_.SetUnlive(pid, eventParent);
    figures_.marked += expected;
    if (marked != expected) return "SetUnlive gave " + std::to_string(marked) + ", the rules " + std::to_string(expected);
    return {};
  }

  // An exit event for whatever id, true or not.
  std::string StrayExit() {
    uint32_t pid = AnyPid();
    // Records of the system's ids are never pruned; a few exited ones are enough to try.
    if (pid < 8 && SystemRecords() >= 6) pid = pids_[Below(kOrdinaryPids)];
    const uint32_t ppid = Chance(30) ? kUnknownPid : AnyPid();
    Log("stray exit " + std::to_string(pid) + " ppid " + std::to_string(static_cast<int32_t>(ppid)));
    const int marked = engine_.SetUnlive(pid, ppid);
    const int expected = model_.SetUnlive(pid, ppid);
    figures_.marked += expected;
    if (marked != expected) return "SetUnlive gave " + std::to_string(marked) + ", the rules " + std::to_string(expected);
    return {};
  }

  size_t SystemRecords() const {
    size_t n = 0;
    for (const tree_model::Record& r : model_.list) n += r.fields.pid < 8;
    return n;
  }

  // A process turns away the probes: no opening, no times, or no parent.
  std::string Obscure() {
    const uint32_t pid = RunningPid();
    auto it = system_.find(pid);
    if (it == system_.end()) return {};
    const uint32_t roll = Below(3);
    if (roll == 0) it->second.openable = !it->second.openable;
    if (roll == 1) it->second.timesReadable = !it->second.timesReadable;
    if (roll == 2) it->second.parentReadable = !it->second.parentReadable;
    Rescript(pid);
    Log("obscure " + std::to_string(pid) + " kind " + std::to_string(roll));
    return {};
  }

  std::string Prune() {
    static const uint32_t kIntervals[] = {0, 1, 60, 120, 600, 3600, 0xFFFFFFFFu};
    const uint32_t interval = kIntervals[Below(7)];
    engine_.ClearDeadItem(interval);
    figures_.removed += model_.ClearDeadItem(interval);
    Log("prune " + std::to_string(interval) + " at " + std::to_string(now_));
    return {};
  }

  // --- comparing ------------------------------------------------------------------------
  // Empty when the copy carries the record's values; the text is built only for a difference.
  static std::string Differs(const ProcessItem& item, const tree_model::Record& r) {
    std::string names;
    auto field = [&](const char* name, const auto& got, const auto& want) {
      if (!(got == want)) names += std::string(" ") + name;
    };
    field("serial", SerialOf(item), r.serial);
    field("ProcessId", item.ProcessId, r.fields.pid);
    field("ParentProcessId", item.ParentProcessId, r.fields.ppid);
    field("ProcessUid", item.ProcessUid, r.fields.uid);
    field("ParentProcessUid", item.ParentProcessUid, r.fields.parentUid);
    field("ProcessPath", item.ProcessPath, r.fields.path);
    field("ProcessCommandLine", item.ProcessCommandLine, r.fields.commandLine);
    field("ParentProcessPath", item.ParentProcessPath, r.fields.parentPath);
    field("ParentProcessCommandLine", item.ParentProcessCommandLine, r.fields.parentCommandLine);
    field("CreationTime", item.CreationTime, r.creation);
    field("ExitTime", item.ExitTime, r.exit);
    field("ChildCount", item.ChildCount, r.children);
    field("IsLive", item.IsLive != 0, r.live);
    return names.empty() ? names : "record #" + std::to_string(r.serial) + " differs in" + names;
  }

  std::string CompareLists() {
    std::vector<ProcessItem*> items = engine_.Items();
    if (items.size() != model_.list.size()) {
      return "the tree holds " + std::to_string(items.size()) + " records, the rules " +
             std::to_string(model_.list.size());
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const tree_model::Record& r = model_.list[i];
      std::string diff = Differs(*items[i], r);
      const long parent = items[i]->ParentPtr ? SerialOf(*items[i]->ParentPtr) : -1;
      if (diff.empty() && parent != r.parent) {
        diff = "record #" + std::to_string(r.serial) + " links to #" + std::to_string(parent) + ", the rules to #" +
               std::to_string(r.parent);
      }
      if (!diff.empty()) return "at list position " + std::to_string(i) + ": " + diff;
    }
    if (engine_.GetNodeCount() != static_cast<int32_t>(items.size())) return "NodeCount is off";
    if (engine_.GetAllocatedCount() != static_cast<int32_t>(items.size())) return "AllocatedCount is off";
    return {};
  }

  std::string Found(const char* what, bool got, const ProcessItem& item, const tree_model::Record* want) {
    ++figures_.answers;
    if (got != (want != nullptr)) return std::string(what) + (got ? " found a record, the rules none" : " found none");
    if (got) {
      std::string diff = Differs(item, *want);
      if (!diff.empty()) return std::string(what) + ": " + diff;
    }
    return {};
  }

  std::string Chain(const char* what, int result, const ProcessItemArray& chain, const std::vector<long>& want) {
    ++figures_.answers;
    if (result != (want.empty() ? 0 : 1)) return std::string(what) + " gave " + std::to_string(result);
    if (chain.size() != want.size()) {
      return std::string(what) + " gave " + std::to_string(chain.size()) + " entries, the rules " +
             std::to_string(want.size());
    }
    for (size_t i = 0; i < chain.size(); ++i) {
      std::string diff = Differs(chain[i], *model_.BySerial(want[i]));
      if (!diff.empty()) return std::string(what) + " entry " + std::to_string(i) + ": " + diff;
    }
    return {};
  }

  // A key that is likely to name a record, live, exited or pruned.
  uint64_t SomeUid() {
    if (!model_.list.empty() && Chance(85)) return model_.list[Below(static_cast<uint32_t>(model_.list.size()))].fields.uid;
    return Chance(50) ? kAllOnes : Random64();
  }

  uint64_t SomeTime(uint32_t pid) {
    const uint32_t roll = Below(10);
    if (roll == 0) return 0;
    if (roll == 1) return now_ + Below(3) * ScriptedSeam::kSecond;
    std::vector<const tree_model::Record*> same;
    for (const tree_model::Record& r : model_.list)
      if (r.fields.pid == pid) same.push_back(&r);
    if (same.empty() || roll == 2) return now_ - Below(4000) * ScriptedSeam::kSecond;
    const tree_model::Record& r = *same[Below(static_cast<uint32_t>(same.size()))];
    const uint64_t base = (roll < 6 || r.exit == kAllOnes) ? r.creation : r.exit;
    return base + (static_cast<int64_t>(Below(3)) - 1);
  }

  std::string Query() {
    const uint32_t pid = AnyPid();
    ProcessItem out;
    switch (Below(6)) {
      case 0:
        return Found("FindLiveProcess", FindLiveProcess(engine_, pid, out), out, model_.FindLive(pid));
      case 1: {
        const uint64_t uid = SomeUid();
        return Found("FindProcessByUid", FindProcessByUid(engine_, uid, out), out, model_.FindByUid(uid));
      }
      case 2: {
        const uint32_t ppid = Chance(15) ? kUnknownPid : AnyPid();
        return Found("FindLiveProcessWithParent", FindLiveProcessWithParent(engine_, pid, ppid, out), out,
                     model_.FindLiveWithParent(pid, ppid));
      }
      case 3: {
        const uint64_t t = SomeTime(pid);
        std::string diff = Found("FindProcessAtTime", FindProcessAtTime(engine_, pid, t, out), out, model_.FindAtTime(pid, t));
        if (!diff.empty()) diff += " (pid " + std::to_string(pid) + ", time " + std::to_string(t) + ")";
        return diff;
      }
      case 4: {
        ProcessItemArray chain;
        const int result = GetProcessChain(engine_, pid, chain);
        std::string diff = Chain("GetProcessChain", result, chain, model_.Chain(pid));
        if (!diff.empty()) diff += " (pid " + std::to_string(pid) + ")";
        return diff;
      }
      default: {
        const uint64_t uid = SomeUid();
        ProcessItemArray chain;
        const int result = GetProcessChainByUid(engine_, uid, chain);
        return Chain("GetProcessChainByUid", result, chain, model_.ChainByUid(uid));
      }
    }
  }

  std::mt19937_64 rng_;
  ScriptedSeam seam_;
  TestEngine engine_;
  tree_model::System system_;
  uint64_t now_ = 0;
  tree_model::Tree model_;
  Figures& figures_;
  std::vector<uint32_t> pids_;
  long nextSerial_ = 0;
  std::deque<std::string> history_;
};

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

// One sequence; false (with the failure recorded) at the first disagreement.
bool Agree(uint64_t seed, long operations, Figures& figures) {
  ModelRun run(seed, figures);
  for (long i = 0; i < operations; ++i) {
    const std::string diff = run.Step();
    if (!diff.empty()) {
      ADD_FAILURE() << "seed " << seed << ", operation " << i << ": " << diff;
      return false;
    }
  }
  return true;
}

TEST(TreeModel, RandomSequencesAgreeWithTheRules) {
  const long operations = EnvNumber("VEX_MODEL_OPERATIONS", 0);
  Figures figures;
  if (operations > 0) {
    // The long run: one sequence, its figures on standard output.
    const uint64_t seed = static_cast<uint64_t>(EnvNumber("VEX_MODEL_SEED", 15));
    const bool agreed = Agree(seed, operations, figures);
    std::cout << "tree model: seed " << seed << ", " << figures.operations << " operations, " << figures.answers
              << " answers compared, " << figures.accepted << " insertions and " << figures.refused
              << " refusals, " << figures.reuses << " reused ids, " << figures.marked << " exits marked, "
              << figures.removed << " records pruned, at most " << figures.largest << " records: "
              << (agreed ? "all agree" : "DISAGREE") << std::endl;
    return;
  }
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    if (!Agree(seed, 4000, figures)) return;
  }
  // The run must have reached what it is meant to try.
  EXPECT_GT(figures.reuses, 0);
  EXPECT_GT(figures.refused, 0);
  EXPECT_GT(figures.removed, 0);
}

}  // namespace
