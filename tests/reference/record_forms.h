// The engine's whole-record forms, which only the tests call: lookups that copy the whole
// record, chains of whole records, and the plain walk over the list that the indexed lookups
// must agree with. The module's own forms copy into flat chains (engine/process_env_library.h);
// these come from the same templates (engine/record_copies.h). The document from whole records
// is in chain_document.h.
#pragma once

#include <stdint.h>

#include "engine/process_env_library.h"

bool FindLiveProcess(CZuProcessEnvLibrary& engine, uint32_t processId, ProcessItem& out);
bool FindProcessByUid(CZuProcessEnvLibrary& engine, uint64_t processUid, ProcessItem& out);
bool FindLiveProcessWithParent(CZuProcessEnvLibrary& engine, uint32_t processId, uint32_t parentProcessId,
                               ProcessItem& out);
bool FindProcessAtTime(CZuProcessEnvLibrary& engine, uint32_t processId, uint64_t time, ProcessItem& out);

// Entry 0 the start record, then its parent, and so on.
int GetProcessChain(CZuProcessEnvLibrary& engine, uint32_t processId, ProcessItemArray& chain);
int GetProcessChainByUid(CZuProcessEnvLibrary& engine, uint64_t processUid, ProcessItemArray& chain);

// FindItem's answer by walking the whole list: the reference the indexes must match.
ProcessItem* WalkItem(CZuProcessEnvLibrary& engine, CZuProcessEnvLibrary::Rule rule, const ProcessItem& key)
    VEX_REQUIRES_SHARED(engine);
