// A small module that carries its own copy of the common start-up, so a test can place it in a
// folder with or without siblings, run the start-up there, and unload it again.
#include <windows.h>

#include <cwchar>
#include <string>

#include "common/trace_capture.h"
#include "probes/common_startup.h"
#include "support/trace_streams.h"

namespace {
void CopyOut(const std::wstring& text, wchar_t* out, int capacity) {
  if (!out || capacity <= 0) return;
  size_t n = text.size() < static_cast<size_t>(capacity - 1) ? text.size() : static_cast<size_t>(capacity - 1);
  wmemcpy(out, text.data(), n);
  out[n] = 0;
}
}  // namespace

// Runs the start-up and hands back what it wrote to the start-up trace.
extern "C" __declspec(dllexport) void __stdcall HostStartup(wchar_t* trace, int capacity) {
  TraceCapture capture(g_TraceStartup);
  ZuInitilaizeCommon();
  CopyOut(capture.Text(), trace, capacity);
}

extern "C" __declspec(dllexport) void __stdcall HostTeardown() { ZuUninitializeCommon(); }

extern "C" __declspec(dllexport) int __stdcall HostCertProbeLoaded() { return g_spCertProbe.IsLoaded() ? 1 : 0; }

// What the holders hold now: 1 bit for the reporting service, 2 for the scheduling one.
extern "C" __declspec(dllexport) int __stdcall HostHeldInterfaces() {
  return (g_spOutbox.Get() ? 1 : 0) | (g_spTaskrun.Get() ? 2 : 0);
}
