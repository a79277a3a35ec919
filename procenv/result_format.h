// The module's fixed-size answers as text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "VexProcessEnv.h"
#include "procenv/json_out.h"
#include "procenv/tree_view.h"

namespace procenv {

// A text field of the fixed layouts: up to the first zero character, never past the capacity.
std::wstring FieldText(const wchar_t* field, size_t capacity);
template <size_t N>
std::wstring FieldText(const wchar_t (&field)[N]) {
  return FieldText(field, N);
}

std::wstring ParentPidText(uint32_t pid);  // "unknown" for 0xFFFFFFFF
std::wstring ParentUidText(uint64_t uid);  // "-" for 0 (not filled), "unknown" for all ones

// Whether the module still holds a record as live, and when an exited one ended.
struct RecordState {
  bool live = true;
  std::wstring exitTime;  // local "YYYY-MM-DD HH:MM:SS"; empty when not known
};
// "running", "exited YYYY-MM-DD HH:MM:SS" or "exited (time not known)".
std::wstring StateText(const RecordState& state);
// A chain table's EXITED cell: "-" for a live record, its exit time, or "yes" when not known.
std::wstring ExitedCell(const RecordState& state);

// The parent key shown for row i: the module's, or where the module left it unset (the lookup
// by id), the key of the next row, which is that parent's record. 0 when neither is known.
uint64_t ShownParentUid(const ProcessEntry* entries, uint32_t count, uint32_t i);

// The chain records as a table, entry 0 (the process asked about) first. `states` holds one
// state per entry (or none: all live).
std::wstring RenderEntryTable(const ProcessEntry* entries, uint32_t count, const std::vector<RecordState>& states = {});
// The same as one JSON array of objects with the record's field names, IsLive and ExitTime.
std::wstring RenderEntryJson(const ProcessEntry* entries, uint32_t count, const std::vector<RecordState>& states);
// One JSON object of one chain record.
std::wstring EntryJson(const ProcessEntry& e, uint64_t parentUid, const RecordState& state);
// The chain records as tree-view nodes.
std::vector<ChainNode> ChainNodes(const ProcessEntry* entries, uint32_t count);

// Every field of a detail answer, labelled with its field name.
std::vector<std::pair<std::wstring, std::wstring>> DetailFields(const ProcessDetail& d);
// The detail as one JSON object: every field under its name (ProcessUid, ParentProcessUid and
// ProcessFileSize as the module's document writes them), then IsLive and ExitTime.
std::wstring RenderDetailJson(const ProcessDetail& d, const RecordState& state);

}  // namespace procenv
