// actwatch.dll stand-in: what tests and test hosts may call besides "DllGetInterface".
//
// It hands out IRegisterActionCallback for {C4E43ECC-066B-4679-810B-AF1EBFD42F03} and calls
// the registered callbacks on threads of its own, with records from two sources:
// - live (on unless switched off, or unless the environment has ACTWATCH_LIVE=0 when the DLL
//   loads): a thread that compares process snapshots every 50 ms once a callback is
//   registered. The first snapshot is taken inside the registration call (or inside the call
//   that switches the source on), so every process started after it returns is seen. A start carries the pid, parent pid, image path, the ProcessUid made from the
//   creation time and, for processes of this one's bitness, the command line and working
//   directory read from the process's parameters. An exit carries pid and parent pid.
//   It misses processes that live shorter than one interval (neither start nor exit is seen),
//   reports a process whose image or times cannot be read with those left empty or 0, reads
//   no command line or directory of a 64-bit process, reports nothing for the processes that
//   ran before it started, and sees a reused pid as one process unless the parent pid changed.
// - injected: ActwatchDeliver hands a given record to the callbacks registered for a code,
//   from one of a small pool of delivery threads of the stand-in (never the caller's), and
//   returns once they have all returned. ActwatchDeliverBatch does the same for many records
//   at once, in their order, all from one pool thread. Deliveries from several callers run
//   side by side, up to the pool's size; the rest wait their turn.
// UnregisterActionCallback waits for deliveries in progress, so no callback runs after it.
// ActwatchRefuseInterface makes "DllGetInterface" fail (E_NOINTERFACE) until switched back,
// for a monitor that cannot be bound at a given moment.
#pragma once

#include <stdint.h>

// Returns how many callbacks were called; *lastResult (may be null) gets the last one's
// result. record may be null (delivered as null); a shorter length is zero-padded to 7820.
typedef int(__stdcall* ActwatchDeliverFn)(uint32_t registeredCode, const void* record, uint32_t length, int32_t* lastResult);
// Delivers count records, laid end to end length bytes apart (each zero-padded to 7820), in
// order, each to the callbacks registered for its own ActionCode; returns how many callbacks
// were called in all, or -1 for no records or no memory.
typedef int(__stdcall* ActwatchDeliverBatchFn)(const void* records, uint32_t count, uint32_t length);
// 0 switches the live source off, anything else on.
typedef void(__stdcall* ActwatchSetLiveSourceFn)(int on);
// Callbacks registered now for a code.
typedef int(__stdcall* ActwatchRegisteredCountFn)(uint32_t code);
// Records the live source has delivered so far (starts and exits).
typedef int(__stdcall* ActwatchLiveDeliveriesFn)(void);
// Waits until the live source has taken count more snapshots; 0 when that took longer than
// the given time (the source is off, or no callback was ever registered).
typedef int(__stdcall* ActwatchAwaitSnapshotsFn)(int count, uint32_t milliseconds);
// Nonzero: "DllGetInterface" answers E_NOINTERFACE from now on; 0: it hands out the interface.
typedef void(__stdcall* ActwatchRefuseInterfaceFn)(int refuse);
