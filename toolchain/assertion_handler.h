// -*- C++ -*-
// libc++'s hardening checks end here when a build turns them on (_LIBCPP_HARDENING_MODE): a
// failed check means memory is about to be misused, so the process ends as for a failed stack
// cookie, through __chk_fail, past every exception handler. libc++'s own default traps with an
// illegal instruction, which a handler containing faults would take for an ordinary one.
#ifndef _LIBCPP___ASSERTION_HANDLER
#define _LIBCPP___ASSERTION_HANDLER

#include <__config>
#include <__verbose_abort>

#if !defined(_LIBCPP_HAS_NO_PRAGMA_SYSTEM_HEADER)
#  pragma GCC system_header
#endif

// Declared as the C runtime's headers do (without noreturn), so either may come first.
extern "C" void __cdecl __chk_fail(void);

#define _LIBCPP_ASSERTION_HANDLER(message) ((void)(message), ::__chk_fail(), __builtin_unreachable())

#endif // _LIBCPP___ASSERTION_HANDLER
