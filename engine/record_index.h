// The newest record filed under each key (an id or an instance key), in one open-addressed
// table: a lookup reads one slot, key and record pointer side by side, and then the record.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

struct ProcessItem;

template <typename Key>
class RecordIndex {
 public:
  // The newest record filed under the key, or null.
  ProcessItem* Find(Key key) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & Mask()) {
      const Slot& s = slots_[i];
      if (!s.head) return nullptr;
      if (s.key == key) return s.head;
    }
  }

  // The key's head, to be set by the caller: the filed one, or an empty one (null) that counts
  // as free until the caller puts a record there. May throw while the table grows.
  ProcessItem*& Head(Key key) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(key);
    while (slots_[i].head && slots_[i].key != key) i = (i + 1) & Mask();
    if (!slots_[i].head) {
      slots_[i].key = key;
      ++used_;  // an empty head left behind only makes the table grow a little early
    }
    return slots_[i].head;
  }

  // The slot holding the key's head, or null.
  ProcessItem** Filed(Key key) {
    if (slots_.empty()) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & Mask()) {
      Slot& s = slots_[i];
      if (!s.head) return nullptr;
      if (s.key == key) return &s.head;
    }
  }

  // Empties the key's slot and moves later ones of the same run back, so that every key stays
  // reachable from its home slot.
  void Erase(Key key) {
    if (slots_.empty()) return;
    size_t i = Home(key);
    while (slots_[i].head && slots_[i].key != key) i = (i + 1) & Mask();
    if (!slots_[i].head) return;
    slots_[i].head = nullptr;
    if (used_) --used_;
    for (size_t j = (i + 1) & Mask(); slots_[j].head; j = (j + 1) & Mask()) {
      const size_t home = Home(slots_[j].key);
      // Slot j's entry may move to i when its home does not lie in (i, j] (cyclically).
      const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      slots_[j].head = nullptr;
      i = j;
    }
    // A table left an eighth full by a pruned burst is rebuilt at half its size: it would
    // otherwise keep the burst's peak for good (megabytes at 100,000 records).
    if (slots_.size() > kFewestSlots && used_ * 8 < slots_.size()) {
      try {
        Rebuild(slots_.size() / 2);
      } catch (...) {
        // no memory for the smaller table: the larger one serves on
      }
    }
  }

  // Slots held now, for tests.
  size_t Slots() const { return slots_.size(); }

 private:
  // Packed to the pointer's alignment: a slot of an 8-byte key takes 12 bytes in the 32-bit
  // module, not 16 (about 13 bytes a record at 20,000 records).
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 4)
#else
#pragma pack(push, 8)
#endif
  struct Slot {
    Key key;
    ProcessItem* head = nullptr;  // null: free
  };
#pragma pack(pop)

  size_t Mask() const { return slots_.size() - 1; }
  size_t Home(Key key) const {
    uint64_t x = static_cast<uint64_t>(key);
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    return static_cast<size_t>(x) & Mask();
  }

  static constexpr size_t kFewestSlots = 1024;  // below this a table is never made smaller

  void Grow() { Rebuild(slots_.empty() ? 16 : slots_.size() * 2); }

  void Rebuild(size_t size) {
    std::vector<Slot> old(size);
    old.swap(slots_);  // the new table is in place before anything moves
    used_ = 0;
    for (const Slot& s : old) {
      if (!s.head) continue;
      size_t i = Home(s.key);
      while (slots_[i].head) i = (i + 1) & Mask();
      slots_[i] = s;
      ++used_;
    }
  }

  std::vector<Slot> slots_;
  size_t used_ = 0;
};
