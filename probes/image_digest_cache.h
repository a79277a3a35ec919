// The digests of image files (signer name, MD5, import hash), kept per file identity so that
// an image started again and again is read once. Any change of the identity (another file
// under the path, new contents, a touched time) reads the file again. Bounded: the entry used
// least recently goes first. Portable; the identity is read in file_identity_win32.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <string>
#include <unordered_map>

#include "support/critical_section.h"
#include "support/shared_text.h"

// What tells one version of a file from another.
struct FileIdentity {
  uint32_t VolumeSerial = 0;
  uint64_t FileId = 0;
  uint64_t Size = 0;
  uint64_t CreationTime = 0;
  uint64_t LastWriteTime = 0;
  uint64_t ChangeTime = 0;
  bool operator==(const FileIdentity& o) const {
    return VolumeSerial == o.VolumeSerial && FileId == o.FileId && Size == o.Size && CreationTime == o.CreationTime &&
           LastWriteTime == o.LastWriteTime && ChangeTime == o.ChangeTime;
  }
};

// File times move in coarse steps on some file systems (two seconds on FAT, a clock tick
// elsewhere), so a file written just now could be written again without a visible change.
// Only a file that has stood unchanged this long (in FILETIME units) is kept.
inline constexpr uint64_t kSettledAfter = 3 * 10000000ull;
inline bool Settled(const FileIdentity& identity, uint64_t now) {
  const uint64_t last = identity.LastWriteTime > identity.ChangeTime ? identity.LastWriteTime : identity.ChangeTime;
  return now >= last && now - last >= kSettledAfter;
}

// The answers for one file, and who gave them: an answer from the signature or digest
// service stands only while the same service is there. The texts are handed out shared: every
// record of the image holds the same ones.
struct ImageDigests {
  vex::SharedText Path;  // the image path as the records hold it
  vex::SharedText SignName;
  vex::SharedText Md5;
  vex::SharedText ImpHash;
  bool ImpHashSet = false;  // false: the import hash left the record's field as it was
  // The directory entry's size and times as they were read, when they were the identity's own:
  // while the identity stands, a new look at the entry would give them again.
  bool EntryKept = false;
  uint64_t EntrySize = 0;
  uint64_t EntryCreationTime = 0;
  uint64_t EntryLastWriteTime = 0;
  // The two times as text when they were read; a record takes these while the times read the
  // same now (the local time zone decides the text).
  vex::SharedText EntryCreationText;
  vex::SharedText EntryLastWriteText;
  const void* SignProvider = nullptr;
  const void* DigestProvider = nullptr;
};

class ImageDigestCache {
 public:
  static constexpr size_t kDefaultCapacity = 512;
  explicit ImageDigestCache(size_t capacity = kDefaultCapacity) : capacity_(capacity ? capacity : 1) {}

  // The entry for this path and identity, given by these providers.
  bool Find(const std::wstring& path, const FileIdentity& identity, const void* signProvider,
            const void* digestProvider, ImageDigests& out);
  void Store(const std::wstring& path, const FileIdentity& identity, const ImageDigests& digests);
  void Clear();
  size_t Size();

 private:
  struct Entry {
    std::wstring path;
    FileIdentity identity;
    ImageDigests digests;
  };
  using Order = std::list<Entry>;  // most recently used first
  friend class LockRulesWrongUses;  // the uses the native build must refuse (tests/)

  CriticalSection m_;
  const size_t capacity_;
  Order order_ VEX_GUARDED_BY(m_);
  std::unordered_map<std::wstring, Order::iterator> byPath_ VEX_GUARDED_BY(m_);  // one version per path: the newest
};

// The cache population and record assembly share.
ImageDigestCache& ZuImageDigestCache();

// The identity of the file at path (opened for its attributes only); false when it cannot be read.
bool ZuReadFileIdentity(const std::wstring& path, FileIdentity& out);
