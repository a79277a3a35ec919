// Calls into sibling modules are foreign code: a fault or an exception raised inside one must
// end that call and go no further. GCC has no __try, so each call arms a recovery point of its
// own thread: a frame on the thread's exception chain whose handler unwinds the foreign frames
// above it and returns there. The sibling's own handlers still see its exceptions first.
// Contained calls nest: the innermost one catches.
#pragma once

#include <utility>

namespace vex {

enum class CallOutcome {
  Completed,   // the call returned
  Faulted,     // a structured exception (access violation, a foreign C++ throw, ...) ended it
  Threw,       // a C++ exception of this module's own runtime ended it
};

namespace detail {
using ContainedThunk = void (*)(void* context);
CallOutcome RunContained(ContainedThunk thunk, void* context) noexcept;
}  // namespace detail

// Runs f() so that nothing raised inside it reaches the caller. Keep f to the foreign call
// itself: after a fault, nothing of f's frame is unwound (no destructors run there).
template <typename F>
CallOutcome CallContained(F&& f) noexcept {
  auto thunk = [](void* ctx) { (*static_cast<std::remove_reference_t<F>*>(ctx))(); };
  return detail::RunContained(thunk, const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace vex
