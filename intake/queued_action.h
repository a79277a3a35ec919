// What the queue keeps of a monitor record: the fields the module reads, with each text cut
// at its terminator or span end, in one block sized to what it carries. The monitor's 7820
// bytes are mostly empty text spans; a queued copy of the whole record made a burst of 10,000
// events cost 78 MB. Exit records carry no texts: only their ids are read.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "intake/action_record.h"

struct QueuedAction {
  uint32_t ActionCode;
  uint32_t ProcessId;
  uint32_t ParentProcessId;
  uint16_t ImagePathUnits;
  uint16_t CommandLineUnits;
  uint16_t WorkDirectoryUnits;
  uint16_t Reserved;
  uint64_t ProcessUid;
  // The three texts follow the header, in this order, without terminators.
  const uint16_t* ImagePath() const { return reinterpret_cast<const uint16_t*>(this + 1); }
  const uint16_t* CommandLine() const { return ImagePath() + ImagePathUnits; }
  const uint16_t* WorkDirectory() const { return CommandLine() + CommandLineUnits; }
};

// Bytes of the block that packs this record.
size_t PackedActionSize(const ActionRecord& record) noexcept;
// Packs into block, which holds PackedActionSize(record) bytes.
QueuedAction* PackAction(const ActionRecord& record, void* block) noexcept;
// The record as the module reads it: fields and texts set, every other byte zero.
void ExpandAction(const QueuedAction& packed, ActionRecord& out) noexcept;
