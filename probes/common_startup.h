// Common start-up and teardown, and the WOW64 file-system redirection switch.
#pragma once

#include <windows.h>

#include "siblings/interface_loader.h"

void ZuInitilaizeCommon();
void ZuUninitializeCommon();
bool ZuVerifyOsVersion(DWORD major, DWORD minor, BYTE comparison);
// saved starts as null; always revert on the same thread after a disable.
BOOL ZuDisableFsRedirection(PVOID* saved);
BOOL ZuRevertFsRedirection(PVOID saved);

// Redirection off for the life of the object, on the calling thread.
class FsRedirectionOff {
 public:
  FsRedirectionOff() { ZuDisableFsRedirection(&saved_); }
  ~FsRedirectionOff() { ZuRevertFsRedirection(saved_); }
  FsRedirectionOff(const FsRedirectionOff&) = delete;
  FsRedirectionOff& operator=(const FsRedirectionOff&) = delete;

 private:
  PVOID saved_ = nullptr;
};

extern bool OsVistaOrLater;
extern ServiceSlot g_spCertProbe;
extern InterfaceHolder g_spOutbox;
extern InterfaceHolder g_spTaskrun;
