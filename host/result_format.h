// The module's fixed-size answers as text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "VexProcessEnv.h"
#include "host/tree_view.h"

namespace procenv {

// A text field of the fixed layouts: up to the first zero character, never past the capacity.
std::wstring FieldText(const wchar_t* field, size_t capacity);
template <size_t N>
std::wstring FieldText(const wchar_t (&field)[N]) {
  return FieldText(field, N);
}

std::wstring ParentPidText(uint32_t pid);  // "unknown" for 0xFFFFFFFF
std::wstring ParentUidText(uint64_t uid);  // "-" for 0 (not filled), "unknown" for all ones

// The chain records as a table, entry 0 (the process asked about) first.
std::wstring RenderEntryTable(const ProcessEntry* entries, uint32_t count);
// The chain records as tree-view nodes.
std::vector<ChainNode> ChainNodes(const ProcessEntry* entries, uint32_t count);

// Every field of a detail answer, labelled with its field name.
std::vector<std::pair<std::wstring, std::wstring>> DetailFields(const ProcessDetail& d);

}  // namespace procenv
