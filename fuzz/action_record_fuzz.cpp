// The monitor's record as delivered: any length up to the whole record (the rest reads as zero),
// texts with or without terminators, any action code. The queue's packed copy must read back
// exactly as the record itself does, carry no more than its texts, and stay inside its block.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>

#include "intake/action_record.h"
#include "intake/queued_action.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // First byte: bit 0 makes it a start record whatever its code field says, so the texts are
  // kept and compared; the rest is the record as far as the monitor sent it.
  const bool forceStart = data[0] & 1;
  const size_t length = size - 1 < kActionRecordSize ? size - 1 : kActionRecordSize;
  std::unique_ptr<ActionRecord> record(new ActionRecord);
  memset(record.get(), 0, sizeof(ActionRecord));
  memcpy(record.get(), data + 1, length);
  if (forceStart) record->ActionCode = kActionProcessStart;

  const size_t packedSize = PackedActionSize(*record);
  // Exactly sized, so the sanitizer sees any access beyond what the copy carries.
  void* block = ::malloc(packedSize);
  if (!block) return 0;
  const QueuedAction* packed = PackAction(*record, block);
  const size_t units = size_t{packed->ImagePathUnits} + packed->CommandLineUnits + packed->WorkDirectoryUnits;
  if (packedSize != sizeof(QueuedAction) + 2 * units) abort();

  std::unique_ptr<ActionRecord> expanded(new ActionRecord);
  memset(expanded.get(), 0xA5, sizeof(ActionRecord));
  ExpandAction(*packed, *expanded);
  if (expanded->ActionCode != record->ActionCode || expanded->ProcessId != record->ProcessId ||
      expanded->ParentProcessId != record->ParentProcessId)
    abort();
  const uint64_t uidIn = record->ProcessUid, uidOut = expanded->ProcessUid;
  if (uidIn != uidOut) abort();
  if (record->ActionCode == kActionProcessStart) {
    if (ActionImagePath(*expanded) != ActionImagePath(*record) ||
        ActionCommandLine(*expanded) != ActionCommandLine(*record) ||
        ActionWorkDirectory(*expanded) != ActionWorkDirectory(*record))
      abort();
  } else if (units != 0) {
    abort();  // only a start's texts are read, so only a start keeps them
  }
  ::free(block);
  return 0;
}
