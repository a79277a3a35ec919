#include "probes/image_attributes.h"

#include <windows.h>
#include <stdint.h>

#include <atomic>
#include <new>
#include <string>
#include <unordered_map>

#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "engine/process_item.h"
#include "probes/common_startup.h"
#include "probes/file_attributes.h"
#include "probes/image_digest_cache.h"
#include "probes/process_attributes.h"
#include "support/system_seam.h"
#include "support/time_text.h"

namespace {

// The identities one population has read, by path. Only the thread that opened the run uses
// it: that thread's id is published after the run and withdrawn before it is freed, so no
// other thread ever reaches the map.
struct IdentityRun {
  std::unordered_map<std::wstring, FileIdentity> seen;
};
std::atomic<IdentityRun*> g_run{nullptr};
std::atomic<DWORD> g_runThread{0};

IdentityRun* ThisThreadsRun() noexcept {
  return g_runThread.load(std::memory_order_acquire) == ::GetCurrentThreadId() ? g_run.load(std::memory_order_acquire)
                                                                               : nullptr;
}

// The identity a lookup of the kept digests goes by: read from the file, or within a run the one
// its first record of this file read.
bool ReadIdentity(const std::wstring& path, FileIdentity& out) {
  IdentityRun* run = ThisThreadsRun();
  if (run) {
    const auto found = run->seen.find(path);
    if (found != run->seen.end()) {
      out = found->second;
      return true;
    }
  }
  if (!ZuReadFileIdentity(path, out)) return false;
  if (run) {
    try {
      run->seen.emplace(path, out);
    } catch (...) {
      // Not remembered: the next record of this file reads its identity itself.
    }
  }
  return true;
}

// The kept digests of this version of the file, when the same services would answer now.
bool FindKept(const std::wstring& path, const FileIdentity& identity, const void* signer, const void* digester,
              ImageDigests& kept) noexcept {
  try {
    return ZuImageDigestCache().Find(path, identity, signer, digester, kept);
  } catch (...) {
    return false;
  }
}

// Kept only when the file is still the version read before, and has been for a while: a file
// replaced meanwhile or written just now is read again next time.
void Keep(const std::wstring& path, const FileIdentity& before, const ImageDigests& digests) noexcept {
  try {
    FileIdentity after;
    if (ZuReadFileIdentity(path, after) && after == before && Settled(before, vex::Seam().SystemTimeNow()))
      ZuImageDigestCache().Store(path, before, digests);
  } catch (...) {
    // The cache saves work only; without it the next record reads the file again.
  }
}

// The file probes fill std::wstring fields in place; these run one on copies of the record's
// fields and put back what changed, also what it had set when it threw.
template <typename Probe>
void InPlace(vex::SharedText& field, Probe&& probe) {
  std::wstring text = field.str();
  try {
    probe(text);
  } catch (...) {
    if (field != text) field = text;
    throw;
  }
  if (field != text) field = text;
}
template <typename Probe>
void InPlace(vex::SharedText& first, vex::SharedText& second, Probe&& probe) {
  std::wstring a = first.str(), b = second.str();
  try {
    probe(a, b);
  } catch (...) {
    if (first != a) first = a;
    if (second != b) second = b;
    throw;
  }
  if (first != a) first = a;
  if (second != b) second = b;
}

// A time text as the entry's time gives it now, sharing the entry's text when it reads the same.
void SetTimeText(vex::SharedText& field, uint64_t fileTime, const vex::SharedText& kept) {
  const std::wstring text = ZuFileTimeToText(fileTime);
  if (kept == text)
    field = kept;
  else
    field = text;
}

}  // namespace

void ZuCollectImageAttributes(ProcessItem& item) {
  ZuCollectImageFileAttributes(item);
  item.ProcessCreationTime = ZuGetProcessCreationTimeText(item.ProcessId);
}

void ZuCollectImageFileAttributes(ProcessItem& item) {
  const std::wstring path = item.ProcessPath.str();
  // A path that does not name one file by itself gets no file attributes: nothing is opened.
  if (ZuIsPlainFullPath(path)) {
    FileIdentity identity;
    const bool identified = ReadIdentity(path, identity);
    ImageDigests kept;
    kept.SignProvider = g_spCertProbe.Interface();
    kept.DigestProvider = DigestService();
    const bool hit = identified && FindKept(path, identity, kept.SignProvider, kept.DigestProvider, kept);

    if (hit) {
      // The entry's texts are shared by every record of this image. Nothing is read between
      // the size and the times. What a failing time text leaves set is what it leaves in the
      // sequence below.
      if (kept.Path == item.ProcessPath) item.ProcessPath = kept.Path;
      item.ProcessSignName = kept.SignName;
      item.ProcessHash = kept.Md5;
      if (kept.EntryKept) {
        item.ProcessFileSize = kept.EntrySize;
        SetTimeText(item.ProcessFileCreationTime, kept.EntryCreationTime, kept.EntryCreationText);
        SetTimeText(item.ProcessFileChangeTime, kept.EntryLastWriteTime, kept.EntryLastWriteText);
      } else {
        InPlace(item.ProcessFileCreationTime, item.ProcessFileChangeTime, [&](std::wstring& c, std::wstring& w) {
          ZuGetFileSizeAndTimes(path, item.ProcessFileSize, c, w);
        });
      }
      if (kept.ImpHashSet) item.ProcessImpHash = kept.ImpHash;
    } else {
      item.ProcessSignName = ZuGetFileSignName(path);
      uint64_t size = 0;
      const bool sized = ZuGetFileSize(path, size);
      item.ProcessFileSize = sized ? size : 0;
      InPlace(item.ProcessHash, [&](std::wstring& md5) { GetFileMd5(path, md5); });
      uint64_t creation = 0, lastWrite = 0;
      bool timed = false;
      InPlace(item.ProcessFileCreationTime, item.ProcessFileChangeTime, [&](std::wstring& c, std::wstring& w) {
        timed = ZuGetFileTimesWithValues(path, c, w, creation, lastWrite);
      });
      // A digest service that fails leaves the field as it was; the in-process hash always sets it.
      bool set = false;
      InPlace(item.ProcessImpHash, [&](std::wstring& hash) { set = GetImportHash(path, hash); });
      set = set || kept.DigestProvider == nullptr;
      if (identified) {
        kept.Path = item.ProcessPath;
        kept.SignName = item.ProcessSignName;
        kept.Md5 = item.ProcessHash;
        kept.ImpHash = item.ProcessImpHash;
        kept.ImpHashSet = set;
        kept.EntryKept = sized && timed && size == identity.Size && creation == identity.CreationTime &&
                         lastWrite == identity.LastWriteTime;
        kept.EntrySize = size;
        kept.EntryCreationTime = creation;
        kept.EntryLastWriteTime = lastWrite;
        if (kept.EntryKept) {
          kept.EntryCreationText = item.ProcessFileCreationTime;
          kept.EntryLastWriteText = item.ProcessFileChangeTime;
        }
        Keep(path, identity, kept);
      }
    }
  }
}

void* ZuBeginImageRun() noexcept {
  IdentityRun* run = new (std::nothrow) IdentityRun;
  if (!run) return nullptr;
  IdentityRun* none = nullptr;
  if (!g_run.compare_exchange_strong(none, run, std::memory_order_acq_rel)) {
    delete run;
    return nullptr;
  }
  g_runThread.store(::GetCurrentThreadId(), std::memory_order_release);
  return run;
}

void ZuEndImageRun(void* run) noexcept {
  if (!run || g_run.load(std::memory_order_acquire) != run) return;
  g_runThread.store(0, std::memory_order_release);
  g_run.store(nullptr, std::memory_order_release);
  delete static_cast<IdentityRun*>(run);
}
