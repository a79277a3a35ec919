// The ten IProcessEnv operations, in vtable order, as free functions over an engine. The plugin
// object forwards to them with CZuProcessEnvLibrary::Instance().
//
// Every operation answers 0 for success and 1 for failure. A null out pointer gives 1 with
// nothing written. What a failure raises goes up to the plugin object's barrier, which answers
// 1 as well; an out pointer is cleared before anything can fail, and the host's memory is
// written last. The engine copies what it finds under its shared lock;
// rendering, allocation and the copy into the host's memory happen afterwards, lock-free.
// Blocks handed out come from the module's kept result blocks (or, when none fits or is free,
// from its C runtime heap) and go back through QueryFreeResult.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "VexProcessEnv.h"

class CZuProcessEnvLibrary;

// JSON text of the chain as a zero-filled block of 2 * L + 8 bytes; *json is null on failure.
int32_t QueryGetProcessChainJson(CZuProcessEnvLibrary& engine, uint32_t processId, wchar_t** json);
// The chain as 8 + n * sizeof(ProcessEntry) bytes; ParentProcessUid left zero. *list is null
// on failure.
int32_t QueryGetProcessChainList(CZuProcessEnvLibrary& engine, uint32_t processId,
                                 ProcessEntryList** list);
// Null is ignored; a kept block goes back to its slot, anything else to the C runtime heap.
// Always 0.
int32_t QueryFreeResult(void* block) noexcept;
int32_t QueryGetProcessChainJsonByUid(CZuProcessEnvLibrary& engine, uint64_t processUid, wchar_t** json);
// As the list by id, with ParentProcessUid filled from the records.
int32_t QueryGetProcessChainListByUid(CZuProcessEnvLibrary& engine, uint64_t processUid,
                                      ProcessEntryList** list);
int32_t QueryFindProcessUid(CZuProcessEnvLibrary& engine, uint32_t processId, uint32_t parentProcessId,
                            uint64_t* processUid);
// From the system, not the tree; 1 only for a null pointer.
int32_t QueryCalcProcessUid(uint32_t processId, uint64_t* processUid);
// The detail operations write every field but the two reserved words, and inside a text field
// nothing after its terminator. No match leaves the structure untouched.
int32_t QueryGetProcessDetail(CZuProcessEnvLibrary& engine, uint32_t processId, ProcessDetail* detail);
int32_t QueryGetProcessDetailByUid(CZuProcessEnvLibrary& engine, uint64_t processUid,
                                   ProcessDetail* detail);
int32_t QueryGetProcessDetailAtTime(CZuProcessEnvLibrary& engine, uint32_t processId, uint64_t time,
                                    ProcessDetail* detail);

// The allocator behind the blocks handed to the host: the kept blocks, then malloc, unless a
// test puts in another (one that fails, to reach the out-of-memory answers, or plain malloc, to
// compare with the kept blocks). Null restores the kept blocks; returns the one replaced. A
// block from a test's allocator is released with free.
// The bytes a block handed out by the chain queries holds for the host (those it may read).
size_t QueryResultSize(const void* block) noexcept;

using QueryBlockAllocator = void* (*)(size_t bytes);
QueryBlockAllocator SetQueryBlockAllocator(QueryBlockAllocator allocator) noexcept;
