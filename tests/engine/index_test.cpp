// The indexed lookups against the plain list walk over random trees: ids reused while their
// old holders are kept, exited records, pruning, population relinking roots, instance keys
// that repeat. Every rule and every time search must pick the very record the walk picks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/engine_fixture.h"
#include "engine/population.h"
#include "engine/record_index.h"
#include "tests/reference/record_forms.h"

namespace {

using Rule = CZuProcessEnvLibrary::Rule;
constexpr uint32_t kUnknown = vex::kUnknownPid;
constexpr uint64_t kSecond = ScriptedSeam::kSecond;

class RandomTree {
 public:
  RandomTree(ScriptedSeam& seam, TestEngine& engine, unsigned seed) : seam_(seam), engine_(engine), rng_(seed) {
    for (uint32_t i = 0; i < 12; ++i) pids_.push_back(12 + 4 * i);
  }

  // One random change of the tree, as the worker or population would make it.
  void Step() {
    switch (Pick(10)) {
      case 0: case 1: case 2: case 3: Start(); break;
      case 4: case 5: Exit(); break;
      case 6: Vanish(); break;
      case 7: Prune(); break;
      case 8: Relink(); break;
      default: seam_.Advance(1 + Pick(30)); break;
    }
  }

  uint32_t AnyPid() { return Pick(8) == 0 ? kUnknown : pids_[Pick(pids_.size())]; }
  const std::vector<uint32_t>& Pids() const { return pids_; }
  const std::vector<uint64_t>& Uids() const { return uids_; }
  const std::vector<uint64_t>& Times() const { return times_; }

 private:
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // A new process under an id that may be held already; its creation time may lie before
  // its parent's, and its key may repeat an earlier one.
  void Start() {
    const uint32_t pid = pids_[Pick(pids_.size())];
    const uint32_t parent = AnyPid();
    const uint64_t creation = seam_.Now() - Pick(400) * kSecond;
    seam_.AddProcess(pid, parent, creation);
    if (Pick(6) == 0) seam_.SetUnopenable(pid);
    ProcessItem* item = engine_.AllocateItem();
    item->ProcessId = pid;
    item->ParentProcessId = Pick(5) == 0 ? kUnknown : parent;
    item->ProcessUid = !uids_.empty() && Pick(6) == 0 ? uids_[Pick(uids_.size())] : (pid ^ creation);
    item->ProcessCommandLine = std::to_wstring(serial_++);
    if (engine_.Insert(item)) {
      uids_.push_back(item->ProcessUid);
      times_.push_back(creation);
    } else {
      engine_.ReleaseItem(item);
    }
  }

  void Exit() {
    const uint32_t pid = pids_[Pick(pids_.size())];
    engine_.SetUnlive(pid, AnyPid());
    times_.push_back(seam_.Now());
  }

  void Vanish() {
    const uint32_t pid = pids_[Pick(pids_.size())];
    if (Pick(2) == 0) {
      seam_.RemoveProcess(pid);
    } else {
      seam_.ProcessAt(pid).exit = seam_.Now();
    }
  }

  void Prune() {
    seam_.Advance(Pick(120));
    engine_.ClearDeadItem(static_cast<uint32_t>(30 + Pick(60)));
  }

  // Population's linking pass over whatever roots the tree has, with a few candidates that
  // carry no image path (so no file is read).
  void Relink() {
    std::vector<ProcessItem> candidates(Pick(3));
    for (ProcessItem& c : candidates) {
      c.ProcessId = pids_[Pick(pids_.size())];
      c.ParentProcessId = AnyPid();
      c.ProcessUid = c.ProcessId ^ seam_.Now();
      c.ProcessCommandLine = std::to_wstring(serial_++);
      seam_.AddProcess(c.ProcessId, c.ParentProcessId, seam_.Now() - Pick(400) * kSecond);
    }
    static const PopulationSource kNoSystem = {
        [](std::vector<WmiProcessRow>&) { return 0; },
        [](uint32_t*, uint32_t&) { return uint32_t{0}; },
        [](uint32_t, std::wstring&) { return false; },
        [](ProcessItem&) {},
        []() -> void* { return nullptr; },
        [](void*) {},
    };
    ExclusiveLockGuard lock(engine_);
    engine_._InitializeProcessList(candidates, kNoSystem);
    for (const ProcessItem& c : candidates) uids_.push_back(c.ProcessUid);
  }

  ScriptedSeam& seam_;
  TestEngine& engine_;
  std::mt19937 rng_;
  std::vector<uint32_t> pids_;
  std::vector<uint64_t> uids_;
  std::vector<uint64_t> times_;
  int serial_ = 0;
};

// The record's tag, for a readable failure.
std::wstring Tag(const ProcessItem* item) { return item ? item->ProcessCommandLine.str() : L"(none)"; }

void ExpectSameAnswers(TestEngine& engine, const RandomTree& tree) {
  SharedLockGuard lock(engine);
  std::vector<uint32_t> pids = tree.Pids();
  pids.push_back(kUnknown);
  const Rule pidRules[] = {Rule::MatchLivePid, Rule::MatchLivePidParent, Rule::MatchLiveParentOf};
  for (uint32_t pid : pids) {
    for (uint32_t parent : pids) {
      ProcessItem key;
      key.ProcessId = pid;
      key.ParentProcessId = parent;
      for (Rule rule : pidRules) {
        ASSERT_EQ(Tag(engine.FindItem(rule, key)), Tag(WalkItem(engine, rule, key)))
            << "rule " << static_cast<int>(rule) << " pid " << pid << " parent " << parent;
      }
    }
    std::vector<uint64_t> times{0};  // 0: no particular time
    for (uint64_t time : tree.Times()) times.insert(times.end(), {time - 1, time, time + 1});
    for (uint64_t t : times) {
      ProcessItem key;
      key.ProcessId = pid;
      key.CreationTime = t;
      ASSERT_EQ(Tag(engine.FindItem(Rule::MatchAtTime, key)), Tag(WalkItem(engine, Rule::MatchAtTime, key)))
          << "at time, pid " << pid << " time " << t;
    }
  }
  for (uint64_t uid : tree.Uids()) {
    ProcessItem key;
    key.ProcessUid = uid;
    ASSERT_EQ(Tag(engine.FindItem(Rule::MatchUid, key)), Tag(WalkItem(engine, Rule::MatchUid, key))) << "uid " << uid;
  }
}

TEST_F(EngineTest, IndexedLookupsPickTheRecordTheListWalkPicks) {
  for (unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TestEngine local;
    RandomTree tree(seam, local, seed);
    bool reused = false, exited = false, linked = false, pruned = false;
    int32_t largest = 0;
    for (int step = 0; step < 300; ++step) {
      tree.Step();
      if (step % 3 == 0) ExpectSameAnswers(local, tree);
      if (HasFatalFailure()) return;
      std::map<uint32_t, int> holders;
      for (ProcessItem* item : local.Items()) {
        reused |= ++holders[item->ProcessId] > 1;
        exited |= item->IsLive == 0;
        linked |= item->ParentPtr != nullptr;
      }
      pruned |= local.GetNodeCount() < largest;
      largest = std::max(largest, local.GetNodeCount());
    }
    // The walk met what the indexes must get right.
    EXPECT_TRUE(reused && exited && linked && pruned);
  }
}

// Records unlinked by pruning leave no trace in the indexes: a pruned key finds nothing, and
// a later holder of the same id is found by it.
TEST_F(EngineTest, PrunedRecordsLeaveTheIndexes) {
  auto byUid = [&](uint32_t pid, uint64_t creationSeconds) {
    ProcessItem key;
    key.ProcessUid = pid ^ Ft(creationSeconds);
    SharedLockGuard lock(engine);
    return engine.FindItem(Rule::MatchUid, key);
  };
  ASSERT_EQ(Start(100, 4, 10, L"first"), 1);
  ASSERT_NE(byUid(100, 10), nullptr);
  ASSERT_EQ(engine.SetUnlive(100, 4), 1);
  seam.RemoveProcess(100);
  seam.Advance(100);
  engine.ClearDeadItem(60);
  ASSERT_EQ(engine.GetNodeCount(), 0);
  EXPECT_EQ(byUid(100, 10), nullptr);
  ProcessItem atNoTime;
  atNoTime.ProcessId = 100;
  atNoTime.CreationTime = 0;
  {
    SharedLockGuard lock(engine);
    EXPECT_EQ(engine.FindItem(Rule::MatchAtTime, atNoTime), nullptr);
  }

  ASSERT_EQ(Start(100, 4, 20, L"second"), 1);
  ASSERT_NE(Live(100), nullptr);
  EXPECT_EQ(Live(100)->ProcessPath, L"second");
  EXPECT_EQ(byUid(100, 10), nullptr);
  EXPECT_EQ(byUid(100, 20), Live(100));
}

// The table behind the indexes against a plain map: 40 keys (small ids, keys of the high half,
// keys near all ones) filed, replaced and erased in random order while the table grows, so
// that runs of neighbouring slots form and lose entries from every position.
TEST(RecordIndexTable, FindsWhatAMapFinds) {
  std::vector<ProcessItem> records(64);
  std::mt19937 rng(9);
  for (unsigned seed = 0; seed < 3; ++seed) {
    SCOPED_TRACE("round " + std::to_string(seed));
    RecordIndex<uint64_t> table;
    std::map<uint64_t, ProcessItem*> reference;
    for (int step = 0; step < 4000; ++step) {
      const uint64_t key = (rng() % 40) * (seed == 0 ? 1 : 0x100000000ull) + (seed == 2 ? 0xFFFFFFFFFFFFFFF0ull : 0);
      if (rng() % 3 != 0) {
        ProcessItem* item = &records[rng() % records.size()];
        table.Head(key) = item;
        reference[key] = item;
      } else {
        table.Erase(key);
        reference.erase(key);
      }
      if (step % 50 == 0) {
        for (uint64_t k = 0; k < 40; ++k) {
          const uint64_t probe = k * (seed == 0 ? 1 : 0x100000000ull) + (seed == 2 ? 0xFFFFFFFFFFFFFFF0ull : 0);
          auto it = reference.find(probe);
          ASSERT_EQ(table.Find(probe), it == reference.end() ? nullptr : it->second) << "key " << probe;
        }
      }
    }
  }
}

// A burst filed and then mostly erased: the table gives its slots back as it empties, and
// every key still filed (the first ones, the last ones, and some from the middle) is found.
TEST(RecordIndexTable, GivesBackItsSlotsAsAPrunedBurstLeaves) {
  std::vector<ProcessItem> records(4);
  RecordIndex<uint32_t> table;
  constexpr uint32_t kBurst = 100000;
  for (uint32_t k = 1; k <= kBurst; ++k) table.Head(k) = &records[k % records.size()];
  const size_t peak = table.Slots();
  ASSERT_GE(peak, 2u * kBurst);
  auto stays = [](uint32_t k) { return k <= 10 || k > kBurst - 10 || k % 9973 == 0; };
  for (uint32_t k = 1; k <= kBurst; ++k)
    if (!stays(k)) table.Erase(k);
  EXPECT_LE(table.Slots(), 1024u) << "at its peak " << peak;
  for (uint32_t k = 1; k <= kBurst; ++k) {
    if (stays(k)) ASSERT_EQ(table.Find(k), &records[k % records.size()]) << "key " << k;
    else ASSERT_EQ(table.Find(k), nullptr) << "key " << k;
  }
  // Filed again after shrinking, the table grows as before.
  for (uint32_t k = 1; k <= kBurst; ++k) table.Head(k) = &records[0];
  EXPECT_EQ(table.Slots(), peak);
  EXPECT_EQ(table.Find(kBurst / 2), &records[0]);
}

}  // namespace
