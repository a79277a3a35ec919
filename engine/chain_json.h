// The ancestor chain as the JSON document the host receives. Texts go through the calling
// thread's ANSI code page on the way in and on the way back to UTF-16.
//
// The document is the styled JsonCpp print of an array of objects with thirteen members each
// (keys sorted, three-space indentation, strings escaped byte by byte as json_print.h says),
// written straight from the flat copies: the layout of an array of non-empty objects is fixed,
// so building a Json::Value per member and printing it would only cost allocations.
#pragma once

#include <string>

#include "engine/flat_chain.h"
#include "engine/json_print.h"

// Appends the object of the chain's record `index` (texts of TextSet::Own), from its opening
// indentation to its closing brace: the thirteen members, sorted by key. True when every text
// was below 0x80. Throws CodePageError when a text cannot be converted.
bool AddProcessJson(const FlatChain& chain, size_t index, const vex::LeadByteSet* leadBytes, std::string& doc,
                    std::string& bytes);
// Appends the document for the chain (texts of TextSet::Own) to `doc`, in the thread code
// page; "null" and a line feed for an empty chain. `bytes` is scratch for one text. True when
// every text was below 0x80, so that the document is too. Throws CodePageError when a text
// cannot be converted.
bool AppendChainJson(const FlatChain& chain, const vex::LeadByteSet* leadBytes, std::string& doc, std::string& bytes);
