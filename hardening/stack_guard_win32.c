// The end of a failed stack-cookie or checked-copy check, linked into every image this build
// makes. Its memory can no longer be trusted, so the process ends at once with the system's
// code for it, past every exception handler: a handler that contains faults, such as the one
// around calls into sibling modules, must never let it run on. The runtime's own ending is an
// illegal instruction, which any such handler would take for an ordinary fault.
#include <windows.h>

#ifndef PF_FASTFAIL_AVAILABLE
#define PF_FASTFAIL_AVAILABLE 23
#endif
#ifndef STATUS_STACK_BUFFER_OVERRUN
#define STATUS_STACK_BUFFER_OVERRUN ((DWORD)0xC0000409L)
#endif
#ifndef FAST_FAIL_STACK_COOKIE_CHECK_FAILURE
#define FAST_FAIL_STACK_COOKIE_CHECK_FAILURE 2
#endif
#ifndef FAST_FAIL_RANGE_CHECK_FAILURE
#define FAST_FAIL_RANGE_CHECK_FAILURE 8
#endif

__attribute__((noreturn, noinline, no_stack_protector)) static void EndProcessNow(unsigned int kind) {
  // Fail-fast where the system has it: no handler, no debugger hook, no unwinding runs.
  if (IsProcessorFeaturePresent(PF_FASTFAIL_AVAILABLE)) __asm__ volatile("int $0x29" : : "c"(kind) : "memory");
  TerminateProcess(GetCurrentProcess(), STATUS_STACK_BUFFER_OVERRUN);
  for (;;) Sleep(INFINITE);
}

// The link takes these in place of the runtime's __stack_chk_fail and __chk_fail (--wrap).
__attribute__((noreturn, no_stack_protector)) void __wrap___stack_chk_fail(void) {
  EndProcessNow(FAST_FAIL_STACK_COOKIE_CHECK_FAILURE);
}

__attribute__((noreturn, no_stack_protector)) void __wrap___chk_fail(void) {
  EndProcessNow(FAST_FAIL_RANGE_CHECK_FAILURE);
}
