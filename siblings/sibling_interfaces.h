// What the module passes to the host product's sibling modules and relies on in return.
//
// Calling conventions (i686):
// - The "QueryInterface" export of CertProbe.dll and Digestor.dll:
//     int __stdcall QueryInterface(int code, void** service)   -- code 272; non-zero and a
//     non-null service mean success.
// - The "DllGetInterface" export of outbox.dll, Taskrun.dll and actwatch.dll, the same
//   contract as this module's own: HRESULT __stdcall DllGetInterface(const GUID&, void**).
// - ICertProbe and IDigestService: plain tables of member operations, called with the
//   compiler's default member convention (__thiscall on i686, the object in ECX, the callee
//   pops its arguments). They are not IUnknown: nothing is added or released on them.
// - IRegisterActionCallback: COM-style, __stdcall methods; ActionCallback is __stdcall too.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <stdint.h>

inline constexpr int kServiceQueryCode = 272;  // 0x110

typedef int(__stdcall* ServiceQueryInterfaceFn)(int code, void** service);
typedef HRESULT(__stdcall* DllGetInterfaceFn)(const GUID& iid, void** object);
typedef HRESULT(__stdcall* DllRegisterServerFn)(void);
typedef HRESULT(__stdcall* DllCanUnloadNowFn)(void);

// CertProbe.dll: signer names.
class ICertProbe {
 public:
  virtual int Reserved0() = 0;
  // Writes the signer's name as zero-terminated UTF-16 at the start of the 4624-byte area.
  virtual int GetSignName(const wchar_t* path, void* area) = 0;
};

inline constexpr size_t kSignNameAreaBytes = 4624;

// Digestor.dll: file MD5 and import hash as text into a 66-byte area (33 UTF-16 units).
class IDigestService {
 public:
  virtual int FileMd5(const wchar_t* path, wchar_t* area) = 0;
  virtual int Reserved1() = 0;
  virtual int ImportHash(const wchar_t* path, wchar_t* area) = 0;
};

inline constexpr size_t kDigestAreaUnits = 33;

// actwatch.dll: process start and exit events.
struct ActionRecord;
typedef int32_t(__stdcall* ActionCallback)(const ActionRecord* record);

struct IRegisterActionCallback : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE RegisterActionCallback(ActionCallback callback, uint32_t actionCode) = 0;
  virtual HRESULT STDMETHODCALLTYPE UnregisterActionCallback(ActionCallback callback, uint32_t actionCode) = 0;
};

// {A6DA83DE-745D-404C-8382-1089D2E6094E}
inline constexpr GUID IID_OutboxService = {0xA6DA83DE, 0x745D, 0x404C, {0x83, 0x82, 0x10, 0x89, 0xD2, 0xE6, 0x09, 0x4E}};
// {AC1330C1-E32E-4B31-8558-E4C3B42BC4A3}
inline constexpr GUID IID_TaskrunService = {0xAC1330C1, 0xE32E, 0x4B31, {0x85, 0x58, 0xE4, 0xC3, 0xB4, 0x2B, 0xC4, 0xA3}};
// {C4E43ECC-066B-4679-810B-AF1EBFD42F03}
inline constexpr GUID IID_IRegisterActionCallback = {0xC4E43ECC, 0x066B, 0x4679, {0x81, 0x0B, 0xAF, 0x1E, 0xBF, 0xD4, 0x2F, 0x03}};
