// Lock rules the compiler checks: clang's thread-safety analysis reads these in the native
// build (-Wthread-safety, an error there); every other compiler sees nothing.
#pragma once

#if defined(__clang__)
#define VEX_TS_ATTRIBUTE(x) __attribute__((x))
#else
#define VEX_TS_ATTRIBUTE(x)
#endif

// A lock, and a class whose objects hold one for the length of a scope.
#define VEX_CAPABILITY(name) VEX_TS_ATTRIBUTE(capability(name))
#define VEX_SCOPED_CAPABILITY VEX_TS_ATTRIBUTE(scoped_lockable)
// Data read under the lock (shared at least) and changed under it exclusive.
#define VEX_GUARDED_BY(lock) VEX_TS_ATTRIBUTE(guarded_by(lock))
#define VEX_PT_GUARDED_BY(lock) VEX_TS_ATTRIBUTE(pt_guarded_by(lock))
// What a function needs held by its caller, or must not find held.
#define VEX_REQUIRES(...) VEX_TS_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define VEX_REQUIRES_SHARED(...) VEX_TS_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define VEX_EXCLUDES(...) VEX_TS_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// What a lock function takes or lets go.
#define VEX_ACQUIRE(...) VEX_TS_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define VEX_ACQUIRE_SHARED(...) VEX_TS_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define VEX_RELEASE(...) VEX_TS_ATTRIBUTE(release_capability(__VA_ARGS__))
#define VEX_RELEASE_SHARED(...) VEX_TS_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define VEX_TRY_ACQUIRE(...) VEX_TS_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The lock's own implementation, which the analysis cannot follow into the system's lock.
#define VEX_NO_THREAD_SAFETY_ANALYSIS VEX_TS_ATTRIBUTE(no_thread_safety_analysis)
