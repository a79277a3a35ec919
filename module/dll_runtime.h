// The module's own pieces of the C++ runtime, and their teardown (see dll_runtime_win32.cpp).
// Linked into the DLL only.
#pragma once

#include <windows.h>

// A thread is ending while the module is loaded: its thread-local variables go.
void ZuReleaseThreadLocals() noexcept;
// The module is being unloaded by FreeLibrary, after every other object of it is destroyed.
void ZuReleaseRuntimeAtUnload(HINSTANCE module) noexcept;
