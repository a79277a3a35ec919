// The process tracking engine: every process the module has seen, one record each, in one
// circular list (newest first), each record pointing at its parent's record.
//
// Locking: lookups and chain queries take the tree lock shared; Insert, SetUnlive and the
// population take it exclusive. ClearDeadItem reads its candidates under the shared lock, asks
// the system about them under none and changes the tree under the exclusive lock. Each
// operation's annotation says what it needs: VEX_EXCLUDES(this) takes the lock itself,
// VEX_REQUIRES_SHARED(this) / VEX_REQUIRES(this) runs with it held (shared / exclusive), and
// the native build's clang checks every caller. Locked operations that change the tree catch
// everything at their boundary, write "<inner name> 执行异常" to the engine trace and report 0;
// lookups catch and answer false.
#pragma once

#include <stdint.h>

#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/flat_chain.h"
#include "engine/process_item.h"
#include "engine/record_index.h"
#include "intake/share_lock.h"

struct PopulationSource;
struct PreparedImage;
class CZuProcessEnvLibrary;

// Gives a record that never went into the tree back to its engine.
struct ItemRelease {
  CZuProcessEnvLibrary* engine = nullptr;
  void operator()(ProcessItem* item) const noexcept;
};
// A record allocated by an engine and not (yet) in its tree.
using OwnedItem = std::unique_ptr<ProcessItem, ItemRelease>;

class CZuProcessEnvLibrary : public CZuShareLock {
 public:
  // The one engine of the module, created on first use (safe against concurrent first use)
  // and destroyed when the module unloads.
  static CZuProcessEnvLibrary& Instance();

  // Tests build engines of their own; the module uses Instance().
  explicit CZuProcessEnvLibrary(CZuShareLock::Mode mode = CZuShareLock::Mode::SlimIfPresent);
  ~CZuProcessEnvLibrary() override;

  // Records: created and destroyed only here, on the module's heap (support/module_heap.h), so
  // that the pages of pruned records go back to the system. Insert takes ownership on 1 only.
  ProcessItem* AllocateItem();
  // AllocateItem's record in a holder that gives it back unless Insert takes it over; empty when
  // memory is exhausted.
  OwnedItem AllocateOwnedItem() { return OwnedItem(AllocateItem(), ItemRelease{this}); }
  void ReleaseItem(ProcessItem* item);
  int Insert(ProcessItem* item)
      VEX_EXCLUDES(this);
  // Insert with the process's creation time as ZuGetProcessCreationTime gave it to the caller a
  // moment before: the process is not asked again, and not under the lock.
  int InsertLookedUp(ProcessItem* item, uint64_t creation)
      VEX_EXCLUDES(this);
  // The same two taking the record over from its holder on 1; on anything else it stays there.
  int Insert(OwnedItem& item)
      VEX_EXCLUDES(this) {
    return TakeOverOnSuccess(item, Insert(item.get()));
  }
  int InsertLookedUp(OwnedItem& item, uint64_t creation)
      VEX_EXCLUDES(this) {
    return TakeOverOnSuccess(item, InsertLookedUp(item.get(), creation));
  }
  // Plain loads, no lock: the worker only picks its cleanup interval from the count.
  int32_t GetNodeCount() const { return NodeCount.load(std::memory_order_relaxed); }
  int32_t GetAllocatedCount() const { return AllocatedCount.load(std::memory_order_relaxed); }

  // Single-record lookups; each appends the record it finds to a flat copy. (The tests' forms
  // over whole records are theirs: tests/reference/record_forms.h.)
  bool FindLiveProcess(uint32_t processId, FlatChain& out)
      VEX_EXCLUDES(this);
  bool FindProcessByUid(uint64_t processUid, FlatChain& out)
      VEX_EXCLUDES(this);
  bool FindLiveProcessWithParent(uint32_t processId, uint32_t parentProcessId, FlatChain& out)
      VEX_EXCLUDES(this);
  bool FindProcessAtTime(uint32_t processId, uint64_t time, FlatChain& out)
      VEX_EXCLUDES(this);

  // Upkeep (worker thread).
  int SetUnlive(uint32_t processId, uint32_t parentProcessId)
      VEX_EXCLUDES(this);
  void ClearDeadItem(uint32_t intervalSeconds)
      VEX_EXCLUDES(this);

  // Ancestor chains as flat copies, with the texts the chain's set names: entry 0 the start
  // record, then its parent, and so on.
  int GetProcessChain(uint32_t processId, FlatChain& chain)
      VEX_EXCLUDES(this);
  int GetProcessChainByUid(uint64_t processUid, FlatChain& chain)
      VEX_EXCLUDES(this);

  // Population from a full enumeration (WMI first, the process-id list second), through the
  // source's view of the system.
  int EnumInitialize(const PopulationSource& source)
      VEX_EXCLUDES(this);
  int _EnumInitializeForWmi(const PopulationSource& source)
      VEX_EXCLUDES(this);
  int _EnumInitializeForApi(const PopulationSource& source)
      VEX_EXCLUDES(this);
  void _InitializeProcessList(std::vector<ProcessItem>& candidates, const PopulationSource& source)
      VEX_REQUIRES(this);
  // The image attributes of the candidates without a live holder, worked out under no lock
  // (the shared lock only to look the holders up); the insertion pass takes them from here and
  // works out itself those of a candidate whose holder went meanwhile.
  std::vector<PreparedImage> _PrepareImages(const std::vector<ProcessItem>& candidates, const PopulationSource& source)
      VEX_EXCLUDES(this);
  // lookedUp: each candidate's creation time as ZuGetProcessCreationTime gave it while the
  // candidate was built (from the same look as its key); null or short: asked at insertion.
  void _InitializeProcessList(std::vector<ProcessItem>& candidates, const PopulationSource& source,
                              const std::vector<PreparedImage>* prepared,
                              const std::vector<uint64_t>* lookedUp = nullptr)
      VEX_REQUIRES(this);

  // Match rules of FindItem. MatchAtTime is the at-time search: its key holds the process id and,
  // in CreationTime, the time asked for (0: no particular time, the current holder).
  enum class Rule { MatchUid, MatchLivePid, MatchLivePidParent, MatchLiveParentOf, MatchAtTime };
  // First record in list order that the rule accepts for the key, or null. Lock held by caller.
  // Looks only at the records filed under the key's id or instance key.
  ProcessItem* FindItem(Rule rule, const ProcessItem& key)
      VEX_REQUIRES_SHARED(this);
  static bool Accepts(Rule rule, const ProcessItem& item, const ProcessItem& key);
  // The start rule and key of a chain by id, from the parent id the system reports now.
  static Rule ChainStartById(uint32_t processId, ProcessItem& key);

  // Walks the list in order (lock held by caller); for tests and diagnostics.
  template <typename F>
  void ForEachItem(F&& f)
      VEX_REQUIRES_SHARED(this) {
    for (ListLink* l = ListHead.Flink; l != &ListHead; l = l->Flink) f(*FromLink(l));
  }
  // Link is the record's first field, so a link's address is its record's address.
  static ProcessItem* FromLink(ListLink* link) { return reinterpret_cast<ProcessItem*>(link); }

 protected:
  // lookedUp: the system's creation time as the caller already has it (null: asked here).
  int _Insert(ProcessItem* item, const uint64_t* lookedUp = nullptr)
      VEX_REQUIRES(this);
  // The creation time a record is inserted with: the system's (lookedUp when given); when the
  // system cannot give it, the one the record's key carries if that is plausible; else all ones.
  uint64_t _CreationTimeFor(const ProcessItem& item, const uint64_t* lookedUp = nullptr);
  // The duplicate decision for a record about to be inserted (its CreationTime set); changes
  // nothing. False when a live record with its id and a matching parent id stands for the
  // same process. True means the record may go in, and every such live record is a process
  // that ended unseen: _RetireHolders marks them exited once the record is sure to go in.
  bool _MakeWayFor(const ProcessItem& newcomer)
      VEX_REQUIRES_SHARED(this);
  void _RetireHolders(const ProcessItem& newcomer)
      VEX_REQUIRES(this);
  // The record's parent by the linking rule: the first live record holding its parent id,
  // not itself, created strictly earlier. Null when there is none. With `passOverHolders`,
  // for a record about to be inserted, the live records it retires do not count.
  ProcessItem* _FindParentFor(const ProcessItem& child, bool passOverHolders = false)
      VEX_REQUIRES_SHARED(this);
  // Links a root to the parent _FindParentFor gives and raises the parent's count; the
  // caller has taken over the parent's texts first.
  static void LinkToParent(ProcessItem& child, ProcessItem& parent);
  int _SetUnlive(uint32_t processId, uint32_t parentProcessId)
      VEX_REQUIRES(this);
  // The dead-leaf pass between its steps (tree_upkeep.cpp).
  struct DeadLeaf;
  struct DeadLeafPass;
  // Shared lock held: the childless records above the system ids, in list order.
  void _CollectDeadLeaves(DeadLeafPass& pass)
      VEX_REQUIRES_SHARED(this);
  // Exclusive lock held: the leaf's record if it is still filed as the same process instance.
  ProcessItem* _StillFiled(const DeadLeaf& leaf)
      VEX_REQUIRES(this);
  // Exclusive lock held: the pass's rules over the leaves whose times were read; with a
  // failure, the changes made so far stay, nothing is removed, and the failure goes on.
  void _ClearDeadItem(DeadLeafPass& pass, const std::exception_ptr& failure)
      VEX_REQUIRES(this);
  void _Delete(ProcessItem* item)
      VEX_REQUIRES(this);
  ProcessItem* _FindAtTime(uint32_t processId, uint64_t time)
      VEX_REQUIRES_SHARED(this);

  // List surgery only, lock held by the caller: NodeCount, ChildCount and ParentPtr are the
  // caller's to keep. An unlinked record's links point at itself again. Both keep the indexes;
  // LinkAtHead may throw (the index grows) and then leaves the record unlinked.
  void LinkAtHead(ProcessItem* item)
      VEX_REQUIRES(this);
  void Unlink(ProcessItem* item)
      VEX_REQUIRES(this);

 private:
  static int TakeOverOnSuccess(OwnedItem& item, int result) {
    if (result == 1) item.release();
    return result;
  }
  // Newest record filed under each id and each instance key; the rest follow its KeyLink.
  RecordIndex<uint32_t> pidIndex_
      VEX_GUARDED_BY(this);
  RecordIndex<uint64_t> uidIndex_
      VEX_GUARDED_BY(this);

 public:
  ListLink ListHead
      VEX_GUARDED_BY(this);
  // Changed only by interlocked increment and decrement.
  std::atomic<int32_t> NodeCount{0};
  std::atomic<int32_t> AllocatedCount{0};
};

// Process identity as the system reports it now (all through the system seam).
// Creation time as a FILETIME value: all ones when the process cannot be opened or its times
// read, 0 for ids below 8.
uint64_t ZuGetProcessCreationTime(uint32_t processId);
// The creating process's id, or vex::kUnknownPid when it cannot be read.
uint32_t ZuGetParentProcessId(uint32_t processId);
// The instance key: the id XOR the creation time (see the fallbacks in the implementation).
uint64_t ZuGetProcessUid(uint32_t processId);
// ZuGetProcessUid, also giving what ZuGetProcessCreationTime gives, both from one look.
uint64_t ZuGetProcessUidAndCreationTime(uint32_t processId, uint64_t& creation);
// The key as the system gives it; false (uid untouched) when the process cannot be opened
// or its times read. Ids below 8 always have their fixed key.
bool ZuQueryProcessUid(uint32_t processId, uint64_t& uid);
// The creation time a key carries (key XOR id) when it is one a process can have had: not 0,
// not later than now, and not a key made from the clock (both halves the same second).
// All ones otherwise.
uint64_t ZuCreationTimeFromUid(uint64_t processUid, uint32_t processId, uint64_t now);
