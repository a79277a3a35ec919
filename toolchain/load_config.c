// The image's load configuration, which this toolchain's C runtime lacks. The linker finds
// `_load_config_used` and fills the tables it points at: the registered exception handlers
// (SafeSEH) and the Control Flow Guard tables, from the `__safe_se_handler_*` and `__guard_*`
// symbols it defines itself. The layout is the system's 32-bit IMAGE_LOAD_CONFIG_DIRECTORY
// up to GuardMemcpyFunctionPointer (0xC0 bytes); the headers here stop short of it.
#include <stddef.h>
#include <stdint.h>

// The loader points this at its check when the process enforces the guard; until then (and
// where it never does) indirect calls go through the no-op below. The target arrives in ecx.
__attribute__((fastcall)) static void GuardCheckNone(uintptr_t target) { (void)target; }

// Written by the loader, which lifts the protection for it: read-only like the rest of .rdata.
__attribute__((section(".00cfg"), used)) void *const __guard_check_icall_fptr = (void *)GuardCheckNone;

extern const char __safe_se_handler_table[];
extern const char __safe_se_handler_count[];
extern const char __guard_fids_table[];
extern const char __guard_fids_count[];
extern const char __guard_flags[];
extern const char __guard_iat_table[];
extern const char __guard_iat_count[];
extern const char __guard_longjmp_table[];
extern const char __guard_longjmp_count[];

typedef struct {
  uint32_t Size;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion, MinorVersion;
  uint32_t GlobalFlagsClear, GlobalFlagsSet, CriticalSectionDefaultTimeout;
  uint32_t DeCommitFreeBlockThreshold, DeCommitTotalFreeThreshold;
  uint32_t LockPrefixTable, MaximumAllocationSize, VirtualMemoryThreshold, ProcessHeapFlags;
  uint32_t ProcessAffinityMask;
  uint16_t CSDVersion, DependentLoadFlags;
  uint32_t EditList, SecurityCookie;
  const void *SEHandlerTable;
  const void *SEHandlerCount;
  const void *GuardCFCheckFunctionPointer;
  uint32_t GuardCFDispatchFunctionPointer;
  const void *GuardCFFunctionTable;
  const void *GuardCFFunctionCount;
  const void *GuardFlags;
  uint16_t CodeIntegrityFlags, CodeIntegrityCatalog;
  uint32_t CodeIntegrityCatalogOffset, CodeIntegrityReserved;
  const void *GuardAddressTakenIatEntryTable;
  const void *GuardAddressTakenIatEntryCount;
  const void *GuardLongJumpTargetTable;
  const void *GuardLongJumpTargetCount;
  uint32_t Rest[18];  // dynamic relocations through GuardMemcpyFunctionPointer: unused
} LoadConfig32;

_Static_assert(sizeof(LoadConfig32) == 0xC0, "the 32-bit load configuration is 0xC0 bytes");
_Static_assert(offsetof(LoadConfig32, SEHandlerTable) == 0x40, "layout");
_Static_assert(offsetof(LoadConfig32, GuardFlags) == 0x58, "layout");
_Static_assert(offsetof(LoadConfig32, GuardLongJumpTargetCount) == 0x74, "layout");

__attribute__((used)) const LoadConfig32 _load_config_used = {
    .Size = sizeof(LoadConfig32),
    .SEHandlerTable = __safe_se_handler_table,
    .SEHandlerCount = __safe_se_handler_count,
    .GuardCFCheckFunctionPointer = &__guard_check_icall_fptr,
    .GuardCFFunctionTable = __guard_fids_table,
    .GuardCFFunctionCount = __guard_fids_count,
    .GuardFlags = __guard_flags,
    .GuardAddressTakenIatEntryTable = __guard_iat_table,
    .GuardAddressTakenIatEntryCount = __guard_iat_count,
    .GuardLongJumpTargetTable = __guard_longjmp_table,
    .GuardLongJumpTargetCount = __guard_longjmp_count,
};
