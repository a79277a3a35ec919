// The tree's rules written the plainest way, to hold the engine to: the records in a vector
// in list order (newest first), every question answered by walking it from the front, and the
// system's view of the processes as a plain map. Nothing here is shared with the engine.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tree_model {

constexpr uint64_t kAllOnes = ~uint64_t{0};
constexpr uint32_t kUnknownPid = 0xFFFFFFFFu;
constexpr uint64_t kUnitsPerSecond = 10000000ull;

// One process as the system shows it now.
struct SystemProcess {
  uint32_t parent = kUnknownPid;
  uint64_t creation = 0;
  uint64_t exit = 0;  // 0 while it runs
  bool openable = true;
  bool timesReadable = true;
  bool parentReadable = true;
};
using System = std::map<uint32_t, SystemProcess>;

// What an insertion is handed: the fields whoever assembled the record filled.
struct Offer {
  uint32_t pid = kUnknownPid;
  uint32_t ppid = kUnknownPid;
  uint64_t uid = kAllOnes;
  uint64_t parentUid = kAllOnes;
  std::wstring path;
  std::wstring commandLine;
  std::wstring parentPath;
  std::wstring parentCommandLine;
};

struct Record {
  long serial = -1;  // names the record; the engine's copy carries it too
  Offer fields;
  uint64_t creation = 0;
  uint64_t exit = kAllOnes;
  int children = 0;
  bool live = false;
  long parent = -1;  // the parent record's serial; -1: no parent linked
};

class Tree {
 public:
  Tree(const System& system, const uint64_t& now) : system_(system), now_(now) {}

  std::vector<Record> list;  // list order: list[0] is the newest

  // --- the system, as the identity probes read it --------------------------------------
  uint64_t SystemCreationTime(uint32_t pid) const {
    if (pid < 8) return 0;
    auto it = system_.find(pid);
    if (it == system_.end() || !it->second.openable || !it->second.timesReadable) return kAllOnes;
    return it->second.creation;
  }
  uint32_t SystemParent(uint32_t pid) const {
    auto it = system_.find(pid);
    if (it == system_.end() || !it->second.openable || !it->second.parentReadable) return kUnknownPid;
    return it->second.parent;
  }

  // --- insertion ------------------------------------------------------------------------
  // 1 when the offer became a record at the head of the list, 0 when it was refused.
  int Insert(long serial, const Offer& offer) {
    Record r;
    r.serial = serial;
    r.fields = offer;
    r.live = true;

    // The creation time: the system's; for a process it can no longer show, the one the key
    // carries when a process can have had it; else unknown.
    r.creation = SystemCreationTime(offer.pid);
    if (r.creation == kAllOnes) {
      const uint64_t fromKey = offer.uid ^ offer.pid;
      const bool clockMade = (fromKey >> 32) == (fromKey & 0xFFFFFFFFu);
      if (fromKey != 0 && !clockMade && fromKey <= now_) r.creation = fromKey;
    }

    // Live records with this id and this parent (or an unknown one) are the same process,
    // unless both creation times are known, neither lies ahead, and the offer's is later:
    // then each of them ended unseen when the offer's process began.
    std::vector<Record*> holders;
    for (Record& h : list) {
      if (h.live && h.fields.pid == offer.pid && (h.fields.ppid == offer.ppid || h.fields.ppid == kUnknownPid)) {
        holders.push_back(&h);
      }
    }
    for (Record* h : holders) {
      if (!Known(h->creation) || !Known(r.creation)) return 0;
      if (h->creation > now_ || r.creation > now_) return 0;
      if (!(r.creation > h->creation)) return 0;
    }
    for (Record* h : holders) {
      h->live = false;
      h->exit = r.creation;
    }

    // The parent: the first live record holding the parent id, if it is older.
    for (Record& p : list) {
      if (!p.live || p.fields.pid != offer.ppid) continue;
      if (p.creation < r.creation) {
        p.children += 1;
        r.parent = p.serial;
        if (r.fields.parentPath.empty()) r.fields.parentPath = p.fields.path;
        if (r.fields.parentCommandLine.empty()) r.fields.parentCommandLine = p.fields.commandLine;
        if (r.fields.parentUid == kAllOnes) r.fields.parentUid = p.fields.uid;
      }
      break;
    }

    list.insert(list.begin(), r);
    return 1;
  }

  // --- upkeep ---------------------------------------------------------------------------
  int SetUnlive(uint32_t pid, uint32_t ppid) {
    for (Record& r : list) {
      if (r.live && r.fields.pid == pid && (r.fields.ppid == ppid || r.fields.ppid == kUnknownPid)) {
        r.live = false;
        r.exit = now_;
        return 1;
      }
    }
    return 0;
  }

  // How many records the pass removed.
  int ClearDeadItem(uint32_t intervalSeconds) {
    const uint64_t threshold = uint64_t{intervalSeconds} * kUnitsPerSecond;
    std::set<long> removals;
    for (Record& r : list) {
      if (r.children > 0 || r.fields.pid <= 8) continue;
      auto it = system_.find(r.fields.pid);
      if (it != system_.end() && it->second.openable) {
        const uint64_t creation = it->second.timesReadable ? it->second.creation : 0;
        const uint64_t exit = it->second.timesReadable ? it->second.exit : 0;
        if (exit == 0 && creation != 0 && r.creation != 0 && creation == r.creation) continue;
        if (r.exit == kAllOnes && exit != 0) r.exit = exit;
      }
      if (r.exit == kAllOnes) {
        r.exit = now_;
        continue;
      }
      if (now_ > r.exit && now_ - r.exit >= threshold) removals.insert(r.serial);
    }
    for (const Record& r : list) {
      if (removals.count(r.serial) && r.parent >= 0) BySerial(r.parent)->children -= 1;
    }
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Record& r) { return removals.count(r.serial) > 0; }),
               list.end());
    return static_cast<int>(removals.size());
  }

  // --- lookups: the record found, or null -----------------------------------------------
  const Record* FindLive(uint32_t pid) const {
    for (const Record& r : list)
      if (r.live && r.fields.pid == pid) return &r;
    return nullptr;
  }
  const Record* FindByUid(uint64_t uid) const {
    for (const Record& r : list)
      if (r.fields.uid == uid) return &r;
    return nullptr;
  }
  const Record* FindLiveWithParent(uint32_t pid, uint32_t ppid) const {
    for (const Record& r : list)
      if (r.live && r.fields.pid == pid && (r.fields.ppid == ppid || r.fields.ppid == kUnknownPid)) return &r;
    return nullptr;
  }
  const Record* FindAtTime(uint32_t pid, uint64_t t) const {
    const bool withTime = t != 0 && t < now_;
    const Record* chosen = nullptr;
    uint64_t best = 0;
    for (const Record& r : list) {
      if (r.fields.pid != pid) continue;
      if (withTime) {
        if (r.creation > 0 && r.creation <= t && (r.live || r.exit >= t)) return &r;
      } else if (r.live) {
        return &r;
      } else if (r.creation > best) {
        chosen = &r;
        best = r.creation;
      }
    }
    return chosen;
  }

  // --- chains: serials from the start record up; empty when there is no start ----------
  std::vector<long> Chain(uint32_t pid) const {
    const uint32_t ppid = SystemParent(pid);
    return Climb(ppid == kUnknownPid ? FindLive(pid) : FindLiveWithParent(pid, ppid));
  }
  std::vector<long> ChainByUid(uint64_t uid) const { return Climb(FindByUid(uid)); }

  const Record* BySerial(long serial) const {
    for (const Record& r : list)
      if (r.serial == serial) return &r;
    return nullptr;
  }
  Record* BySerial(long serial) {
    for (Record& r : list)
      if (r.serial == serial) return &r;
    return nullptr;
  }

 private:
  static bool Known(uint64_t t) { return t != 0 && t != kAllOnes; }

  // Links never loop: a record only ever links to a strictly older one.
  std::vector<long> Climb(const Record* start) const {
    std::vector<long> out;
    for (const Record* r = start; r; r = r->parent >= 0 ? BySerial(r->parent) : nullptr) out.push_back(r->serial);
    return out;
  }

  const System& system_;
  const uint64_t& now_;
};

}  // namespace tree_model
