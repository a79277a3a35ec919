// Filling the tree from a full enumeration: candidates are built without the tree lock, then
// inserted, given their file attributes and linked in one exclusive section.
#include <memory>
#include <new>

#include "engine/population.h"
#include "engine/process_env_library.h"
#include "support/trace_streams.h"
#include "support/process_ids.h"

namespace {

// Redirection off for the life of the object, on the calling thread.
class RedirectionOff {
 public:
  explicit RedirectionOff(const PopulationSource& source) : source_(source), saved_(source.DisableRedirection()) {}
  ~RedirectionOff() { source_.RevertRedirection(saved_); }
  RedirectionOff(const RedirectionOff&) = delete;
  RedirectionOff& operator=(const RedirectionOff&) = delete;

 private:
  const PopulationSource& source_;
  void* saved_;
};

// Hands an allocated record back unless it made it into the list.
class PendingItem {
 public:
  PendingItem(CZuProcessEnvLibrary& engine, ProcessItem* item) noexcept : engine_(engine), item_(item) {}
  ~PendingItem() {
    if (item_) engine_.ReleaseItem(item_);
  }
  PendingItem(const PendingItem&) = delete;
  PendingItem& operator=(const PendingItem&) = delete;
  ProcessItem* get() const noexcept { return item_; }
  ProcessItem* release() noexcept {
    ProcessItem* item = item_;
    item_ = nullptr;
    return item;
  }

 private:
  CZuProcessEnvLibrary& engine_;
  ProcessItem* item_;
};

// One run of image attributes for the life of the object, where the source has runs.
class ImageRun {
 public:
  explicit ImageRun(const PopulationSource& source) noexcept
      : source_(source), run_(source.BeginImageRun && source.EndImageRun ? Begin(source) : nullptr) {}
  ~ImageRun() {
    if (run_) source_.EndImageRun(run_);
  }
  ImageRun(const ImageRun&) = delete;
  ImageRun& operator=(const ImageRun&) = delete;

 private:
  static void* Begin(const PopulationSource& source) noexcept {
    try {
      return source.BeginImageRun();
    } catch (...) {
      return nullptr;  // without a run every call reads its own identity
    }
  }
  const PopulationSource& source_;
  void* run_;
};

}  // namespace

int CZuProcessEnvLibrary::EnumInitialize(const PopulationSource& source) {
  const ImageRun run(source);
  if (_EnumInitializeForWmi(source) == 1) return 1;
  g_TraceEngine << L"_EnumInitializeForWmi 失败！尝试用API枚举！";
  if (_EnumInitializeForApi(source) == 1) return 1;
  g_TraceEngine << L"EnumInitialize失败，两种枚举方法远均的失败！";
  return 0;
}

int CZuProcessEnvLibrary::_EnumInitializeForWmi(const PopulationSource& source) {
  std::vector<WmiProcessRow> rows;
  int enumerated = 0;
  try {
    enumerated = source.EnumerateWmi(rows);
  } catch (...) {
    enumerated = 0;
  }
  if (!enumerated) {
    g_TraceEngine << L"ZuEnumProcessForWmi 进程枚举失败！！！";
    return 0;
  }

  std::vector<ProcessItem> candidates;
  std::vector<uint64_t> lookedUp;  // each candidate's creation time, from the look for its key
  {
    RedirectionOff redirectionOff(source);
    try {
      for (const WmiProcessRow& row : rows) {
        if (row.ProcessId == vex::kUnknownPid) continue;
        ProcessItem candidate;
        uint64_t creation = 0;
        candidate.ProcessId = row.ProcessId;
        candidate.ProcessUid = ZuGetProcessUidAndCreationTime(row.ProcessId, creation);
        candidate.ParentProcessId = row.ParentProcessId;
        candidate.ProcessPath = row.ExecutablePath;
        if (candidate.ProcessPath.empty()) {
          std::wstring path;
          source.ImagePath(row.ProcessId, path);
          candidate.ProcessPath = path;
        }
        candidate.ProcessCommandLine = row.CommandLine;
        candidates.push_back(candidate);
        lookedUp.push_back(creation);
      }
    } catch (...) {
      // What was built so far is still worth inserting.
    }
  }

  // Image files are read, and the sibling services asked, before the exclusive section.
  const std::vector<PreparedImage> prepared = _PrepareImages(candidates, source);
  ExclusiveLockGuard lock(*this);
  _InitializeProcessList(candidates, source, &prepared, &lookedUp);
  return 1;
}

int CZuProcessEnvLibrary::_EnumInitializeForApi(const PopulationSource& source) {
  std::unique_ptr<uint32_t[]> ids(new (std::nothrow) uint32_t[kPopulationIdCapacity]);
  if (!ids) return 0;
  uint32_t size = kPopulationIdCapacity * sizeof(uint32_t);
  uint32_t count = 0;
  try {
    count = source.EnumerateApi(ids.get(), size);
  } catch (...) {
    count = 0;
  }
  if (count == 0) return 0;
  // Never trust a count beyond the buffer.
  if (count > kPopulationIdCapacity) count = kPopulationIdCapacity;

  std::vector<ProcessItem> candidates;
  std::vector<uint64_t> lookedUp;  // each candidate's creation time, from the look for its key
  {
    RedirectionOff redirectionOff(source);
    try {
      for (uint32_t i = 0; i < count; ++i) {
        ProcessItem candidate;
        uint64_t creation = 0;
        candidate.ProcessId = ids[i];
        candidate.ProcessUid = ZuGetProcessUidAndCreationTime(ids[i], creation);
        candidate.ParentProcessId = ZuGetParentProcessId(ids[i]);
        std::wstring path;
        source.ImagePath(ids[i], path);
        candidate.ProcessPath = path;
        // A process whose image cannot be read is left to the events.
        if (candidate.ProcessPath.empty()) continue;
        candidates.push_back(candidate);
        lookedUp.push_back(creation);
      }
    } catch (...) {
      // What was built so far is still worth inserting.
    }
  }
  ids.reset();

  // Image files are read, and the sibling services asked, before the exclusive section.
  const std::vector<PreparedImage> prepared = _PrepareImages(candidates, source);
  ExclusiveLockGuard lock(*this);
  _InitializeProcessList(candidates, source, &prepared, &lookedUp);
  return 1;
}

std::vector<PreparedImage> CZuProcessEnvLibrary::_PrepareImages(const std::vector<ProcessItem>& candidates,
                                                                const PopulationSource& source) {
  std::vector<PreparedImage> prepared;
  try {
    prepared.resize(candidates.size());
    std::vector<char> wanted(candidates.size(), 0);
    {
      SharedLockGuard lock(*this);
      for (size_t i = 0; i < candidates.size(); ++i) {
        const ProcessItem& c = candidates[i];
        wanted[i] = !c.ProcessPath.empty() && c.ProcessId > vex::kLastSystemPid &&
                    FindItem(Rule::MatchLivePidParent, c) == nullptr;
      }
    }
    RedirectionOff redirectionOff(source);
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (!wanted[i]) continue;
      PreparedImage& p = prepared[i];
      p.item = candidates[i];
      p.ready = true;
      try {
        source.ImageAttributes(p.item);
      } catch (...) {
        // The insertion pass ends here if this candidate goes in; later ones it works out.
        p.failure = std::current_exception();
        break;
      }
    }
  } catch (...) {
    // What is not prepared the insertion pass works out itself.
  }
  return prepared;
}

void CZuProcessEnvLibrary::_InitializeProcessList(std::vector<ProcessItem>& candidates,
                                                  const PopulationSource& source) {
  _InitializeProcessList(candidates, source, nullptr);
}

void CZuProcessEnvLibrary::_InitializeProcessList(std::vector<ProcessItem>& candidates,
                                                  const PopulationSource& source,
                                                  const std::vector<PreparedImage>* prepared,
                                                  const std::vector<uint64_t>* lookedUp) {
  RedirectionOff redirectionOff(source);
  try {
    for (size_t i = 0; i < candidates.size(); ++i) {
      const ProcessItem& candidate = candidates[i];
      ProcessItem copy(candidate);
      // The look that gave the key gave the creation time too: the process is not asked again
      // under the lock.
      copy.CreationTime = _CreationTimeFor(copy, lookedUp && i < lookedUp->size() ? &(*lookedUp)[i] : nullptr);
      // Also sees the records this pass has added.
      if (!_MakeWayFor(copy)) continue;
      PendingItem item(*this, AllocateItem());
      if (item.get() == nullptr) {
        g_TraceEngine << L" _InitializeProcessList 分配进程项内存失败！！！";
        break;
      }
      if (!copy.ProcessPath.empty() && copy.ProcessId > vex::kLastSystemPid) {
        const PreparedImage* ready =
            prepared && i < prepared->size() && (*prepared)[i].ready ? &(*prepared)[i] : nullptr;
        if (!ready) {
          source.ImageAttributes(copy);
        } else if (ready->failure) {
          std::rethrow_exception(ready->failure);
        } else {
          const uint64_t creation = copy.CreationTime;
          copy = ready->item;
          copy.CreationTime = creation;
        }
      }
      ProcessItem& record = *item.get();
      record = copy;
      record.ParentPtr = nullptr;
      record.IsLive = 1;
      record.ChildCount = 0;
      LinkAtHead(item.get());
      item.release();
      // Only now: a candidate that fails to go in leaves the records it would retire alone.
      _RetireHolders(record);
      ++NodeCount;
    }

    // Every root gets its parent if one is known by now, also roots that came in by event.
    for (ListLink* link = ListHead.Flink; link != &ListHead; link = link->Flink) {
      ProcessItem* child = FromLink(link);
      if (child->ParentPtr != nullptr) continue;
      ProcessItem* parent = _FindParentFor(*child);
      if (parent == nullptr) continue;
      // The parent's texts are shared, not copied: nothing here can fail.
      LinkToParent(*child, *parent);
      child->ParentProcessUid = parent->ProcessUid;
      child->ParentProcessPath = parent->ProcessPath;
      child->ParentProcessCommandLine = parent->ProcessCommandLine;
      child->ParentProcessSignName = parent->ProcessSignName;
      child->ParentProcessHash = parent->ProcessHash;
    }
  } catch (...) {
    // Records inserted so far stay; a failed insertion pass skips the linking.
  }
}
