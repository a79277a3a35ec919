#include "module/process_env_queries.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>

#include <memory>

#include "engine/chain_json.h"
#include "engine/process_env_library.h"
#include "support/codepage.h"
#include "support/result_blocks.h"

namespace {

std::atomic<QueryBlockAllocator> g_blockAllocator{nullptr};

// Blocks for the host, kept between queries (support/result_blocks.h); given back to the
// system at unload, except those the host still holds.
vex::ResultBlocks g_blocks;

size_t FirstSlot();

// A block that is all zero, and whether it came from the kept ones. A test's allocator replaces
// the kept blocks as well as malloc.
void* AllocateBlock(size_t bytes, bool& kept) noexcept {
  kept = false;
  const QueryBlockAllocator allocator = g_blockAllocator.load();
  if (allocator) {
    void* block = allocator(bytes);
    if (block) std::memset(block, 0, bytes);
    return block;
  }
  if (void* block = g_blocks.Take(bytes, FirstSlot())) {
    kept = true;
    return block;
  }
  void* block = std::malloc(bytes);
  if (block) std::memset(block, 0, bytes);
  return block;
}

// At most N - 1 characters and a terminator; the field's bytes after the terminator keep
// whatever the caller put there. Gives the bytes written from the field's start.
template <size_t N>
size_t WriteText(wchar_t (&field)[N], const wchar_t* text, size_t length) noexcept {
  const size_t count = std::min(length, N - 1);
  if (count) std::memcpy(field, text, count * sizeof(wchar_t));
  field[count] = L'\0';
  return (count + 1) * sizeof(wchar_t);
}

template <size_t N>
size_t WriteText(wchar_t (&field)[N], const FlatChain& chain, size_t i, TextField f) noexcept {
  return WriteText(field, chain.Text(i, f), chain.Length(i, f));
}

// Where a kept block's writes go, so that its return clears just those bytes.
struct Writes {
  void* block;  // null: nothing to note
  void Note(const void* at, size_t bytes) const noexcept {
    if (block) g_blocks.Wrote(block, at, bytes);
  }
};

// The shared first part of ProcessEntry and ProcessDetail; reserved words are not touched.
template <typename Record>
void WriteIdentity(Record& out, const FlatChain& chain, size_t i, bool withParentUid,
                   const Writes& writes = Writes{nullptr}) noexcept {
  const FlatChain::Record& r = chain[i];
  out.ProcessId = r.ProcessId;
  out.ProcessUid = r.ProcessUid;
  out.ParentProcessId = r.ParentProcessId;
  if (withParentUid) out.ParentProcessUid = r.ParentProcessUid;
  const size_t path = WriteText(out.ProcessPath, chain, i, TextField::Path);
  writes.Note(&out, reinterpret_cast<const char*>(out.ProcessPath) - reinterpret_cast<const char*>(&out) + path);
  writes.Note(out.ProcessWorkDirectory, WriteText(out.ProcessWorkDirectory, chain, i, TextField::WorkDirectory));
  writes.Note(out.ProcessCommandLine, WriteText(out.ProcessCommandLine, chain, i, TextField::CommandLine));
}

void WriteDetail(ProcessDetail& out, const FlatChain& chain) noexcept {
  WriteIdentity(out, chain, 0, true);
  WriteText(out.ProcessSignName, chain, 0, TextField::SignName);
  WriteText(out.ProcessHash, chain, 0, TextField::Hash);
  out.ProcessFileSize = chain[0].ProcessFileSize;
  WriteText(out.ProcessImpHash, chain, 0, TextField::ImpHash);
  WriteText(out.ProcessFileCreationTime, chain, 0, TextField::FileCreationTime);
  WriteText(out.ProcessFileChangeTime, chain, 0, TextField::FileChangeTime);
  WriteText(out.ProcessCreationTime, chain, 0, TextField::CreationTime);
  WriteText(out.ParentProcessPath, chain, 0, TextField::ParentPath);
  WriteText(out.ParentProcessCommandLine, chain, 0, TextField::ParentCommandLine);
  WriteText(out.ParentProcessSignName, chain, 0, TextField::ParentSignName);
  WriteText(out.ParentProcessHash, chain, 0, TextField::ParentHash);
}

// What one query works in: the flat copy and the JSON bytes.
struct Scratch {
  FlatChain chain;
  std::string doc;
  std::string bytes;
  std::wstring text;
};

// Scratch kept between queries, so that a query allocates only the block it hands out once
// the buffers have grown to its chains. A thread takes a free slot, starting from one its
// stack picks so that threads rarely meet on one; with every slot taken it works in one of
// its own.
// Where a thread starts looking: its stack's region (64 KiB steps), mixed. Not the runtime's
// thread id, which for a thread the runtime did not start keeps a handle until that thread
// ends, and a host thread may outlive the module.
size_t FirstSlot() {
  const char here = 0;
  const uint32_t region = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here) >> 16);
  return (region * 2654435761u) >> 26;
}

class ScratchSlots {
  static constexpr size_t kSlots = 64;
  static constexpr size_t kKeepBytes = size_t{1} << 20;
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    Scratch scratch;
  };
  Slot slots_[kSlots];

 public:
  class Lease {
   public:
    explicit Lease(ScratchSlots& slots) {
      const size_t first = FirstSlot();
      for (size_t k = 0; k < kSlots && !slot_; ++k) {
        Slot& s = slots.slots_[(first + k) % kSlots];
        bool expected = false;
        if (s.busy.compare_exchange_strong(expected, true, std::memory_order_acquire)) slot_ = &s;
      }
      if (!slot_) own_.reset(new Scratch);
    }
    ~Lease() {
      if (!slot_) return;
      // A very long chain does not keep its memory for ever.
      slot_->scratch.chain.Clear();
      if (slot_->scratch.doc.capacity() > kKeepBytes) {
        std::string().swap(slot_->scratch.doc);
        std::wstring().swap(slot_->scratch.text);
      }
      slot_->busy.store(false, std::memory_order_release);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Scratch& operator*() { return slot_ ? slot_->scratch : *own_; }

   private:
    Slot* slot_ = nullptr;
    std::unique_ptr<Scratch> own_;
  };
};

// Freed with the module's other statics at unload.
ScratchSlots g_scratch;

// Runs the engine's chain query into a cleared flat chain of these texts; false for no start
// record, a failed query or an empty chain.
template <typename ChainQuery>
bool CollectChain(ChainQuery&& query, FlatChain& chain, TextSet texts) {
  chain.Clear();
  chain.SetTexts(texts);
  return query(chain) != 0 && !chain.Empty();
}

template <typename ChainQuery>
int32_t ChainAsJson(ChainQuery&& query, wchar_t** json) {
  if (!json) return 1;
  *json = nullptr;
  {
    ScratchSlots::Lease lease(g_scratch);
    Scratch& scratch = *lease;
    if (!CollectChain(query, scratch.chain, TextSet::Own)) return 1;
    // A double-byte character is printed whole, so a trail byte 0x5C does not turn into an
    // escape when the text is read back through the same code page.
    const vex::LeadByteSet leadBytes = ThreadAnsiLeadBytes();
    scratch.doc.clear();
    const bool ascii =
        AppendChainJson(scratch.chain, leadBytes.none() ? nullptr : &leadBytes, scratch.doc, scratch.bytes);
    const std::string& doc = scratch.doc;
    // Bytes below 0x80 are the same characters in every ANSI code page: such a document is
    // widened as it is. Otherwise code pages give no more UTF-16 units than bytes, so one
    // conversion into the scratch text usually says how big the block is as well.
    size_t units = doc.size();
    if (!ascii) {
      scratch.text.resize(doc.size());
      units = FromThreadAnsiInto(doc.data(), doc.size(), &scratch.text[0], scratch.text.size());
      if (units > scratch.text.size()) {
        scratch.text.resize(units);
        units = FromThreadAnsiInto(doc.data(), doc.size(), &scratch.text[0], scratch.text.size());
      }
      if (units > scratch.text.size()) return 1;
    }
    if (units > (SIZE_MAX - 8) / sizeof(wchar_t)) return 1;
    const size_t bytes = units * sizeof(wchar_t) + 8;
    bool kept = false;
    void* block = AllocateBlock(bytes, kept);
    if (!block) return 1;
    // Every byte of a JSON block is written.
    if (kept) g_blocks.Wrote(block, block, bytes);
    wchar_t* out = static_cast<wchar_t*>(block);
    if (ascii) {
      for (size_t i = 0; i < units; ++i) out[i] = static_cast<wchar_t>(doc[i]);
    } else {
      std::memcpy(out, scratch.text.data(), units * sizeof(wchar_t));
    }
    std::memset(out + units, 0, 8);
    *json = static_cast<wchar_t*>(block);
    return 0;
  }
}

template <typename ChainQuery>
int32_t ChainAsList(ChainQuery&& query, bool withParentUid, ProcessEntryList** list) {
  if (!list) return 1;
  *list = nullptr;
  {
    ScratchSlots::Lease lease(g_scratch);
    FlatChain& chain = (*lease).chain;
    if (!CollectChain(query, chain, TextSet::Entry)) return 1;
    const size_t count = chain.Size();
    constexpr size_t kHeader = offsetof(ProcessEntryList, Entries);
    if (count > 0xFFFFFFFFu || count > (SIZE_MAX - kHeader) / sizeof(ProcessEntry)) return 1;
    const size_t bytes = kHeader + count * sizeof(ProcessEntry);
    bool kept = false;
    void* block = AllocateBlock(bytes, kept);
    if (!block) return 1;
    // A kept block comes zero-filled and goes back with only these writes cleared.
    const Writes writes{kept ? block : nullptr};
    ProcessEntryList* out = static_cast<ProcessEntryList*>(block);
    out->Count = static_cast<uint32_t>(count);
    writes.Note(out, kHeader);
    ProcessEntry* entries = reinterpret_cast<ProcessEntry*>(static_cast<char*>(block) + kHeader);
    for (size_t i = 0; i < count; ++i) WriteIdentity(entries[i], chain, i, withParentUid, writes);
    *list = out;
    return 0;
  }
}

template <typename Lookup>
int32_t DetailOf(Lookup&& lookup, ProcessDetail* detail) {
  if (!detail) return 1;
  ScratchSlots::Lease lease(g_scratch);
  FlatChain& found = (*lease).chain;
  if (!CollectChain(lookup, found, TextSet::All)) return 1;
  WriteDetail(*detail, found);
  return 0;
}

}  // namespace

int32_t QueryGetProcessChainJson(CZuProcessEnvLibrary& engine, uint32_t processId, wchar_t** json) {
  return ChainAsJson([&](FlatChain& chain) { return engine.GetProcessChain(processId, chain); }, json);
}

int32_t QueryGetProcessChainList(CZuProcessEnvLibrary& engine, uint32_t processId,
                                 ProcessEntryList** list) {
  return ChainAsList([&](FlatChain& chain) { return engine.GetProcessChain(processId, chain); }, false, list);
}

int32_t QueryFreeResult(void* block) noexcept {
  if (!block) return 0;
  if (g_blocks.Owns(block)) {
    g_blocks.Give(block);
  } else {
    std::free(block);
  }
  return 0;
}

int32_t QueryGetProcessChainJsonByUid(CZuProcessEnvLibrary& engine, uint64_t processUid, wchar_t** json) {
  return ChainAsJson([&](FlatChain& chain) { return engine.GetProcessChainByUid(processUid, chain); }, json);
}

int32_t QueryGetProcessChainListByUid(CZuProcessEnvLibrary& engine, uint64_t processUid,
                                      ProcessEntryList** list) {
  return ChainAsList([&](FlatChain& chain) { return engine.GetProcessChainByUid(processUid, chain); }, true,
                     list);
}

int32_t QueryFindProcessUid(CZuProcessEnvLibrary& engine, uint32_t processId, uint32_t parentProcessId,
                            uint64_t* processUid) {
  if (!processUid) return 1;
  ScratchSlots::Lease lease(g_scratch);
  FlatChain& found = (*lease).chain;
  // Only the key is wanted: the copy takes no texts.
  if (!CollectChain([&](FlatChain& out) { return engine.FindLiveProcessWithParent(processId, parentProcessId, out); },
                    found, TextSet::None))
    return 1;
  *processUid = found[0].ProcessUid;
  return 0;
}

int32_t QueryCalcProcessUid(uint32_t processId, uint64_t* processUid) {
  if (!processUid) return 1;
  *processUid = ZuGetProcessUid(processId);
  return 0;
}

int32_t QueryGetProcessDetail(CZuProcessEnvLibrary& engine, uint32_t processId, ProcessDetail* detail) {
  return DetailOf([&](FlatChain& found) { return engine.FindLiveProcess(processId, found); }, detail);
}

int32_t QueryGetProcessDetailByUid(CZuProcessEnvLibrary& engine, uint64_t processUid,
                                   ProcessDetail* detail) {
  return DetailOf([&](FlatChain& found) { return engine.FindProcessByUid(processUid, found); }, detail);
}

int32_t QueryGetProcessDetailAtTime(CZuProcessEnvLibrary& engine, uint32_t processId, uint64_t time,
                                    ProcessDetail* detail) {
  return DetailOf([&](FlatChain& found) { return engine.FindProcessAtTime(processId, time, found); }, detail);
}

size_t QueryResultSize(const void* block) noexcept {
  if (!block) return 0;
  if (g_blocks.Owns(block)) return g_blocks.SizeOf(block);
  return _msize(const_cast<void*>(block));
}

QueryBlockAllocator SetQueryBlockAllocator(QueryBlockAllocator allocator) noexcept {
  return g_blockAllocator.exchange(allocator);
}
