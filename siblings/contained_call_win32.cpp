// Containment of foreign calls on i686 without compiler-supported __try: each contained call
// pushes its own frame onto the thread's structured-exception chain (fs:0). The system offers
// an exception to the sibling's own handlers first, so a sibling that catches its own faults or
// C++ exceptions keeps working; only what would escape the sibling reaches our frame. Our
// handler then unwinds the frames above it (the sibling's destructors and __finally blocks
// run) and jumps back to the recovery point in RunContained.
//
// Frames live on the stack of the thread that armed them, so the handler only ever acts for a
// thread with an armed recovery point, and nested or recursive contained calls each get their
// own frame: the innermost one catches.

#include <windows.h>

#include "siblings/contained_call.h"

namespace vex {
namespace {

constexpr DWORD kFailFastException = 0xC0000602u;  // STATUS_FAIL_FAST_EXCEPTION

struct Registration {
  Registration* next;
  void* handler;
};

struct RecoveryFrame {
  Registration reg;  // first: the system hands the handler the address of this record
  void* jump[5];     // __builtin_setjmp buffer
  volatile LONG recovering;
  volatile DWORD code;
};

Registration* CurrentRegistration() {
  Registration* r;
  asm volatile("movl %%fs:0, %0" : "=r"(r));
  return r;
}

void SetRegistration(Registration* r) { asm volatile("movl %0, %%fs:0" : : "r"(r) : "memory"); }

// Faults and exceptions that end a contained call: every error-severity code, which takes in
// access violations, illegal instructions, divide by zero, stack overflow and 0xE06D7363 (a
// C++ throw of an MSVC-built module). Debug prints, thread naming, breakpoints and other
// informational or warning codes pass on untouched. A smashed stack and a fail-fast are never
// contained: the process's memory is not to be trusted any more, and whoever raised them means
// the process to end.
bool EndsContainedCall(DWORD code) {
  if (code == STATUS_STACK_BUFFER_OVERRUN || code == kFailFastException) return false;
  return (code & 0xC0000000u) == 0xC0000000u;
}

// RtlUnwind on x86 does not keep ebx, esi, edi or ebp; call it where the compiler knows that.
void UnwindFramesAbove(RecoveryFrame* frame, EXCEPTION_RECORD* record) {
  void* unwind = reinterpret_cast<void*>(&::RtlUnwind);
  int a, c, d;
  asm volatile(
      "pushl %%ebp\n\t"
      "pushl $0\n\t"
      "pushl %%ecx\n\t"
      "pushl $1f\n\t"
      "pushl %%eax\n\t"
      "call *%%edx\n"
      "1:\n\t"
      "popl %%ebp\n\t"
      : "=a"(a), "=c"(c), "=d"(d)
      : "0"(frame), "1"(record), "2"(unwind)
      : "ebx", "esi", "edi", "memory", "cc");
}

extern "C" EXCEPTION_DISPOSITION __cdecl ContainedCallHandler(EXCEPTION_RECORD* record, void* establisher,
                                                              CONTEXT*, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  if (!EndsContainedCall(record->ExceptionCode)) return ExceptionContinueSearch;
  RecoveryFrame* frame = static_cast<RecoveryFrame*>(establisher);
  frame->code = record->ExceptionCode;
  // A fault raised while the sibling's own frames unwind lands here again: jump straight back.
  if (::InterlockedExchange(&frame->recovering, 1) == 0) UnwindFramesAbove(frame, record);
  __builtin_longjmp(frame->jump, 1);
}
// Listed in the image's table of registered handlers (SafeSEH): Windows calls no handler of a
// 32-bit image that its table does not list, and would end the host at a sibling's fault.
// (The build gives every function a section of its own: clang 19 puts code that follows a
// top-level .safeseh in no section of its own into .sxdata.)
asm(".safeseh _ContainedCallHandler");

// After a stack overflow the guard page is used up; put one back at the lowest committed page
// that can be used, so that the next overflow is again a stack overflow and not a fault nobody
// can handle.
void RestoreStackGuard() {
  MEMORY_BASIC_INFORMATION here{};
  if (!::VirtualQuery(&here, &here, sizeof(here))) return;
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  const SIZE_T page = info.dwPageSize;
  char* p = static_cast<char*>(here.AllocationBase);
  MEMORY_BASIC_INFORMATION region{};
  while (::VirtualQuery(p, &region, sizeof(region)) && region.AllocationBase == here.AllocationBase) {
    // Skip the no-access page some systems keep at the very bottom.
    if (region.State == MEM_COMMIT && region.Protect != PAGE_NOACCESS) {
      if (region.Protect & PAGE_GUARD) return;
      char* lowest = static_cast<char*>(region.BaseAddress);
      // Never guard the page we run on.
      if (lowest + 2 * page <= reinterpret_cast<char*>(&here)) {
        DWORD old = 0;
        ::VirtualProtect(lowest, page, PAGE_READWRITE | PAGE_GUARD, &old);
      }
      return;
    }
    p = static_cast<char*>(region.BaseAddress) + region.RegionSize;
  }
}

__attribute__((noinline)) CallOutcome CallCatchingOwnExceptions(detail::ContainedThunk thunk, void* context) noexcept {
  try {
    thunk(context);
    return CallOutcome::Completed;
  } catch (...) {
    return CallOutcome::Threw;
  }
}

}  // namespace

namespace detail {

__attribute__((noinline)) CallOutcome RunContained(ContainedThunk thunk, void* context) noexcept {
  RecoveryFrame frame;
  frame.reg.handler = reinterpret_cast<void*>(&ContainedCallHandler);
  frame.recovering = 0;
  frame.code = 0;
  if (__builtin_setjmp(frame.jump)) {
    // Back from the handler: the frames above ours are unwound, ours is on top of the chain.
    SetRegistration(frame.reg.next);
    if (frame.code == EXCEPTION_STACK_OVERFLOW) RestoreStackGuard();
    return CallOutcome::Faulted;
  }
  frame.reg.next = CurrentRegistration();
  SetRegistration(&frame.reg);
  CallOutcome outcome = CallCatchingOwnExceptions(thunk, context);
  SetRegistration(frame.reg.next);
  return outcome;
}

}  // namespace detail
}  // namespace vex
