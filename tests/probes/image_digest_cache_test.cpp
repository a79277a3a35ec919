// The digests kept per file identity: which answers a lookup may reuse, and what the bound
// gives up first.
#include "probes/image_digest_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Apart from the file id, every identity made here is equal, so a test that wants another
// difference has to change that field itself.
FileIdentity Identity(uint64_t fileId) {
  FileIdentity id;
  id.VolumeSerial = 0x1234;
  id.FileId = fileId;
  id.Size = 4096;
  id.LastWriteTime = 1000;
  id.ChangeTime = 2000;
  return id;
}

// The last two arguments name who answered for the signature and for the digests; null stands for
// no such service.
ImageDigests Digests(const wchar_t* md5, const void* signer = nullptr, const void* digester = nullptr) {
  ImageDigests d;
  d.SignName = L"signer";
  d.Md5 = md5;
  d.ImpHash = L"imp";
  d.ImpHashSet = true;
  d.SignProvider = signer;
  d.DigestProvider = digester;
  return d;
}

TEST(ImageDigestCache, AnyChangeOfTheIdentityOrOfWhoAnswersIsAMiss) {
  // Only the address of this variable matters. It plays the part of a loaded service, and its
  // value is not read.
  const int service = 0;
  ImageDigestCache cache;
  cache.Store(L"C:\\a.exe", Identity(7), Digests(L"m7", nullptr, &service));
  ImageDigests out;
  ASSERT_TRUE(cache.Find(L"C:\\a.exe", Identity(7), nullptr, &service, out));
  EXPECT_EQ(out.Md5, L"m7");

  struct Case {
    const char* name;
    void (*change)(FileIdentity&);
  };
  // One field changes per case, so a comparison that left it out would show up under that name.
  // The file id changes in bit 40, which a comparison of the low 32 bits would miss.
  const Case cases[] = {
      {"volume", [](FileIdentity& i) { i.VolumeSerial ^= 1; }},
      {"file id", [](FileIdentity& i) { i.FileId ^= 1ull << 40; }},
      {"size", [](FileIdentity& i) { i.Size += 1; }},
      {"creation time", [](FileIdentity& i) { i.CreationTime += 1; }},
      {"last write", [](FileIdentity& i) { i.LastWriteTime += 1; }},
      {"change time", [](FileIdentity& i) { i.ChangeTime += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy each round keeps the changes from adding up.
    FileIdentity other = Identity(7);
    c.change(other);
    EXPECT_FALSE(cache.Find(L"C:\\a.exe", other, nullptr, &service, out));
  }
  EXPECT_FALSE(cache.Find(L"C:\\b.exe", Identity(7), nullptr, &service, out)) << "another path";
  EXPECT_FALSE(cache.Find(L"C:\\a.exe", Identity(7), &service, &service, out)) << "a signature service now";
  EXPECT_FALSE(cache.Find(L"C:\\a.exe", Identity(7), nullptr, nullptr, out)) << "no digest service now";

  // A new version under the path takes the old one's place.
  cache.Store(L"C:\\a.exe", Identity(8), Digests(L"m8"));
  // Still one entry: the path selects the entry, and the identity decides whether it may be used.
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_FALSE(cache.Find(L"C:\\a.exe", Identity(7), nullptr, &service, out));
  ASSERT_TRUE(cache.Find(L"C:\\a.exe", Identity(8), nullptr, nullptr, out));
  EXPECT_EQ(out.Md5, L"m8");
}

TEST(ImageDigestCache, TheLeastRecentlyUsedGoesFirst) {
  ImageDigestCache cache(3);
  for (uint64_t i = 1; i <= 3; ++i) cache.Store(L"p" + std::to_wstring(i), Identity(i), Digests(L"m"));
  ImageDigests out;
  ASSERT_TRUE(cache.Find(L"p1", Identity(1), nullptr, nullptr, out));  // p2 is now the oldest
  // The fourth entry exceeds the bound of 3, so one has to go. By order of storing it would be p1,
  // but the lookup above counts as a use and leaves p2 as the oldest.
  cache.Store(L"p4", Identity(4), Digests(L"m"));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Find(L"p2", Identity(2), nullptr, nullptr, out));
  for (uint64_t i : {1, 3, 4}) EXPECT_TRUE(cache.Find(L"p" + std::to_wstring(i), Identity(i), nullptr, nullptr, out)) << i;
}

TEST(ImageDigestCache, OnlyAFileThatHasStoodUnchangedIsSettled) {
  FileIdentity id = Identity(1);
  // File times count 100 ns units, 10000000 to the second, so the last write is at 50 s and the
  // change at 40 s; the later one decides.
  id.LastWriteTime = 50 * 10000000ull;
  id.ChangeTime = 40 * 10000000ull;
  // The limit is inclusive: an age of exactly kSettledAfter is settled, one unit less is not. In
  // the last case now lies before the write, where a plain unsigned subtraction would wrap round
  // to a huge age.
  const struct {
    uint64_t now;
    bool settled;
  } cases[] = {
      {id.LastWriteTime + kSettledAfter, true},
      {id.LastWriteTime + kSettledAfter - 1, false},
      {id.LastWriteTime - 1, false},  // a file time after the clock
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    EXPECT_EQ(Settled(id, c.now), c.settled);
  }
  // The change is now 10 units after the write, so at the same clock value its age is
  // kSettledAfter - 10, just too young.
  id.ChangeTime = id.LastWriteTime + 10;  // the later of the two counts
  EXPECT_FALSE(Settled(id, id.LastWriteTime + kSettledAfter));
}

}  // namespace
