// The chain document as JsonCpp builds it: one Json::Value object of thirteen members per
// record, printed by the styled reference printer. The module writes the same bytes directly
// from its flat copies (engine/chain_json.h); this is what it is held to.
#pragma once

#include <string>

#include <json/value.h>

#include "engine/process_item.h"

// Sets the thirteen members of `value` from the record, texts in the thread's code page.
void AddProcessJson(const ProcessItem& item, Json::Value& value);
// The whole document for the chain, back in UTF-16 through the thread's code page.
std::wstring ReferenceChainJson(const ProcessItemArray& chain);
// The module's own writer (engine/chain_json.h) over whole records, for the tests that start
// from records: the JSON text the host would receive for that chain.
void BuildChainJson(const ProcessItemArray& chain, std::wstring& out);
