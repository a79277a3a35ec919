#include "engine/flat_chain.h"

#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace {

using Member = vex::SharedText ProcessItem::*;
// Indexed by TextField.
constexpr Member kMembers[kTextFieldCount] = {
    &ProcessItem::ProcessPath,         &ProcessItem::ProcessCommandLine,      &ProcessItem::ProcessWorkDirectory,
    &ProcessItem::ProcessSignName,     &ProcessItem::ProcessHash,             &ProcessItem::ProcessImpHash,
    &ProcessItem::ProcessFileCreationTime, &ProcessItem::ProcessFileChangeTime, &ProcessItem::ProcessCreationTime,
    &ProcessItem::ParentProcessPath,   &ProcessItem::ParentProcessCommandLine, &ProcessItem::ParentProcessSignName,
    &ProcessItem::ParentProcessHash,
};

constexpr TextField kEntryTexts[] = {TextField::Path, TextField::WorkDirectory, TextField::CommandLine};

bool Takes(TextSet set, size_t field) {
  switch (set) {
    case TextSet::None: return false;
    case TextSet::Entry:
      for (TextField f : kEntryTexts)
        if (static_cast<size_t>(f) == field) return true;
      return false;
    // Relies on the enum order: the parent's texts must stay last.
    case TextSet::Own: return field < static_cast<size_t>(TextField::ParentPath);
    case TextSet::All: return true;
  }
  return false;
}

}  // namespace

void FlatChain::Clear(size_t keepChars) {
  records_.clear();
  chars_.clear();
  // clear() alone keeps the capacity; swapping with an empty vector releases it.
  if (chars_.capacity() > keepChars) std::vector<wchar_t>().swap(chars_);
}

void FlatChain::Reserve(size_t records, size_t chars) {
  records_.reserve(records);
  chars_.reserve(chars);
}

void FlatChain::Append(const ProcessItem& item) {
  Record r;
  r.ProcessId = item.ProcessId;
  r.ParentProcessId = item.ParentProcessId;
  r.ProcessUid = item.ProcessUid;
  r.ParentProcessUid = item.ParentProcessUid;
  r.ProcessFileSize = item.ProcessFileSize;
  size_t needed = chars_.size();
  for (size_t f = 0; f < kTextFieldCount; ++f)
    if (Takes(texts_, f)) needed += (item.*kMembers[f]).size() + 1;
  if (needed > UINT32_MAX) throw std::length_error("flat chain too long");
  // The growth first, as the one step that can fail, and geometric: a reused chain soon stops
  // growing at all.
  if (needed > chars_.capacity()) chars_.reserve(std::max(needed, 2 * chars_.capacity()));
  if (records_.size() == records_.capacity()) records_.reserve(std::max<size_t>(8, 2 * records_.capacity()));
  for (size_t f = 0; f < kTextFieldCount; ++f) {
    r.Offset[f] = static_cast<uint32_t>(chars_.size());
    r.Length[f] = 0;
    if (!Takes(texts_, f)) continue;
    const vex::SharedText& text = item.*kMembers[f];
    chars_.insert(chars_.end(), text.begin(), text.end());
    chars_.push_back(L'\0');
    r.Length[f] = static_cast<uint32_t>(text.size());
  }
  records_.push_back(r);
}
