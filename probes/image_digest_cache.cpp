/*
 * Keeps a recency list of entries and a map from path to list position, both guarded by m_. Find
 * and Store move the entry they touch to the front, so the tail is the least recently used. The
 * two containers must always hold the same paths.
 */
#include "probes/image_digest_cache.h"

bool ImageDigestCache::Find(const std::wstring& path, const FileIdentity& identity, const void* signProvider,
                            const void* digestProvider, ImageDigests& out) {
  CriticalSectionGuard g(m_);
  const auto found = byPath_.find(path);
  if (found == byPath_.end()) return false;
  const Entry& e = *found->second;
  if (!(e.identity == identity) || e.digests.SignProvider != signProvider || e.digests.DigestProvider != digestProvider)
    return false;
  // Splicing relinks the node without copying it, so the iterator held in byPath_ stays valid.
  order_.splice(order_.begin(), order_, found->second);
  out = e.digests;
  return true;
}

void ImageDigestCache::Store(const std::wstring& path, const FileIdentity& identity, const ImageDigests& digests) {
  CriticalSectionGuard g(m_);
  const auto found = byPath_.find(path);
  if (found != byPath_.end()) {
    found->second->identity = identity;
    found->second->digests = digests;
    order_.splice(order_.begin(), order_, found->second);
    return;
  }
  order_.push_front(Entry{path, identity, digests});
  try {
    byPath_.emplace(path, order_.begin());
  } catch (...) {
    // Takes the new entry back out, or the list would hold a path the map cannot find.
    order_.pop_front();
    throw;
  }
  if (order_.size() > capacity_) {
    // The map goes first because its key is read from the tail entry. With capacity 512, storing a
    // 513th path drops one.
    byPath_.erase(order_.back().path);
    order_.pop_back();
  }
}

void ImageDigestCache::Clear() {
  CriticalSectionGuard g(m_);
  byPath_.clear();
  order_.clear();
}

size_t ImageDigestCache::Size() {
  CriticalSectionGuard g(m_);
  return order_.size();
}

ImageDigestCache& ZuImageDigestCache() {
  static ImageDigestCache cache;
  return cache;
}
