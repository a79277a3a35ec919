/*
 * Converts monitor records into compact queue blocks and back. Sizing and packing measure the
 * texts separately through one helper, so the record must not change between the two calls, or the
 * copy could outrun its block. Expanding rebuilds a full-size record from the stored lengths.
 */
#include "intake/queued_action.h"

#include <string.h>

namespace {

struct TextUnits {
  size_t image, command, directory;
};

TextUnits CarriedUnits(const ActionRecord& r) noexcept {
  // Exit records are read for their ids only.
  if (r.ActionCode != kActionProcessStart) return {0, 0, 0};
  return {BoundedTextLength(r.ImagePath, kActionImagePathUnits),
          BoundedTextLength(r.CommandLine, kActionCommandLineUnits),
          BoundedTextLength(r.WorkDirectory, kActionWorkDirectoryUnits)};
}

}  // namespace

size_t PackedActionSize(const ActionRecord& record) noexcept {
  const TextUnits t = CarriedUnits(record);
  // A start record with texts of 10, 20 and 5 units takes 32 + 35 * 2 = 102 bytes; an exit record
  // takes just the 32-byte header.
  return sizeof(QueuedAction) + (t.image + t.command + t.directory) * sizeof(uint16_t);
}

QueuedAction* PackAction(const ActionRecord& record, void* block) noexcept {
  const TextUnits t = CarriedUnits(record);
  QueuedAction* packed = static_cast<QueuedAction*>(block);
  packed->ActionCode = record.ActionCode;
  packed->ProcessId = record.ProcessId;
  packed->ParentProcessId = record.ParentProcessId;
  // The casts lose nothing: the longest span is 2064 units, far below 65535.
  packed->ImagePathUnits = static_cast<uint16_t>(t.image);
  packed->CommandLineUnits = static_cast<uint16_t>(t.command);
  packed->WorkDirectoryUnits = static_cast<uint16_t>(t.directory);
  packed->Reserved = 0;
  packed->ProcessUid = record.ProcessUid;
  uint16_t* text = reinterpret_cast<uint16_t*>(packed + 1);
  ::memcpy(text, record.ImagePath, t.image * sizeof(uint16_t));
  ::memcpy(text + t.image, record.CommandLine, t.command * sizeof(uint16_t));
  ::memcpy(text + t.image + t.command, record.WorkDirectory, t.directory * sizeof(uint16_t));
  return packed;
}

// Zeroing the whole record first restores the terminator of each text shorter than its span, since
// packed texts carry none.
void ExpandAction(const QueuedAction& packed, ActionRecord& out) noexcept {
  ::memset(&out, 0, sizeof(out));
  out.ActionCode = packed.ActionCode;
  out.ProcessId = packed.ProcessId;
  out.ParentProcessId = packed.ParentProcessId;
  out.ProcessUid = packed.ProcessUid;
  // A text that filled its span stays unterminated, as the monitor sent it.
  ::memcpy(out.ImagePath, packed.ImagePath(), packed.ImagePathUnits * sizeof(uint16_t));
  ::memcpy(out.CommandLine, packed.CommandLine(), packed.CommandLineUnits * sizeof(uint16_t));
  ::memcpy(out.WorkDirectory, packed.WorkDirectory(), packed.WorkDirectoryUnits * sizeof(uint16_t));
}
