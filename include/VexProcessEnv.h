// Host-facing declarations of VexProcessEnv.dll.
//
// The host loads the module by path, calls the exported DllGetInterface with one of the two
// interface identifiers below and receives an interface pointer. Both interfaces are COM-style
// (derived from IUnknown, __stdcall methods, as the platform's COM convention has it).
// Buffers returned by the chain operations belong to the host until it hands them back
// through IProcessEnv::FreeResult.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <unknwn.h>

// {00000000-1987-1010-0000-201412261605}
static const GUID IID_IPlugin = {0x00000000, 0x1987, 0x1010, {0x00, 0x00, 0x20, 0x14, 0x12, 0x26, 0x16, 0x05}};
// {3E5D777C-A56D-4941-80E1-5C20A357387A}
static const GUID IID_IProcessEnv = {0x3E5D777C, 0xA56D, 0x4941, {0x80, 0xE1, 0x5C, 0x20, 0xA3, 0x57, 0x38, 0x7A}};

// Starts and stops the module. Init's argument is ignored; Uninit always succeeds.
struct IPlugin : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Init(ULONG_PTR context) = 0;
  virtual HRESULT STDMETHODCALLTYPE Uninit() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved() { return 0; }
};

// Result layouts. Little-endian; texts are UTF-16, cut to capacity - 1 and zero-terminated.
#pragma pack(push, 8)
struct ProcessEntry {
  uint32_t ProcessId;
  uint32_t Reserved0;
  uint64_t ProcessUid;
  uint32_t ParentProcessId;  // 0xFFFFFFFF when the parent is unknown
  uint32_t Reserved1;
  uint64_t ParentProcessUid;  // filled by the lookups by ProcessUid only
  wchar_t ProcessPath[1024];
  wchar_t ProcessWorkDirectory[1024];
  wchar_t ProcessCommandLine[4096];
};

// 8 + Count * sizeof(ProcessEntry) bytes; Entries[0] is the process asked about, then its
// parent, and so on towards the root.
struct ProcessEntryList {
  uint32_t Count;
  uint32_t Reserved;
  ProcessEntry Entries[1];
};

// Allocated by the caller. The first bytes repeat the ProcessEntry layout.
struct ProcessDetail {
  uint32_t ProcessId;
  uint32_t Reserved0;
  uint64_t ProcessUid;
  uint32_t ParentProcessId;
  uint32_t Reserved1;
  uint64_t ParentProcessUid;
  wchar_t ProcessPath[1024];
  wchar_t ProcessWorkDirectory[1024];
  wchar_t ProcessCommandLine[4096];
  wchar_t ProcessSignName[1024];
  wchar_t ProcessHash[64];
  uint64_t ProcessFileSize;
  wchar_t ProcessImpHash[64];
  wchar_t ProcessFileCreationTime[64];
  wchar_t ProcessFileChangeTime[64];
  wchar_t ProcessCreationTime[64];
  wchar_t ParentProcessPath[1024];
  wchar_t ParentProcessCommandLine[4096];
  wchar_t ParentProcessSignName[1024];
  wchar_t ParentProcessHash[64];
};
#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(wchar_t) == 2, "texts are UTF-16");
static_assert(offsetof(ProcessEntry, ProcessId) == 0, "layout");
static_assert(offsetof(ProcessEntry, Reserved0) == 4, "layout");
static_assert(offsetof(ProcessEntry, ProcessUid) == 8, "layout");
static_assert(offsetof(ProcessEntry, ParentProcessId) == 16, "layout");
static_assert(offsetof(ProcessEntry, Reserved1) == 20, "layout");
static_assert(offsetof(ProcessEntry, ParentProcessUid) == 24, "layout");
static_assert(offsetof(ProcessEntry, ProcessPath) == 32, "layout");
static_assert(offsetof(ProcessEntry, ProcessWorkDirectory) == 2080, "layout");
static_assert(offsetof(ProcessEntry, ProcessCommandLine) == 4128, "layout");
static_assert(sizeof(ProcessEntry) == 12320, "layout");
static_assert(offsetof(ProcessEntryList, Count) == 0, "layout");
static_assert(offsetof(ProcessEntryList, Reserved) == 4, "layout");
static_assert(offsetof(ProcessEntryList, Entries) == 8, "layout");
static_assert(offsetof(ProcessDetail, ProcessId) == 0, "layout");
static_assert(offsetof(ProcessDetail, Reserved0) == 4, "layout");
static_assert(offsetof(ProcessDetail, ProcessUid) == 8, "layout");
static_assert(offsetof(ProcessDetail, ParentProcessId) == 16, "layout");
static_assert(offsetof(ProcessDetail, Reserved1) == 20, "layout");
static_assert(offsetof(ProcessDetail, ParentProcessUid) == 24, "layout");
static_assert(offsetof(ProcessDetail, ProcessPath) == 32, "layout");
static_assert(offsetof(ProcessDetail, ProcessWorkDirectory) == 2080, "layout");
static_assert(offsetof(ProcessDetail, ProcessCommandLine) == 4128, "layout");
static_assert(offsetof(ProcessDetail, ProcessSignName) == 12320, "layout");
static_assert(offsetof(ProcessDetail, ProcessHash) == 14368, "layout");
static_assert(offsetof(ProcessDetail, ProcessFileSize) == 14496, "layout");
static_assert(offsetof(ProcessDetail, ProcessImpHash) == 14504, "layout");
static_assert(offsetof(ProcessDetail, ProcessFileCreationTime) == 14632, "layout");
static_assert(offsetof(ProcessDetail, ProcessFileChangeTime) == 14760, "layout");
static_assert(offsetof(ProcessDetail, ProcessCreationTime) == 14888, "layout");
static_assert(offsetof(ProcessDetail, ParentProcessPath) == 15016, "layout");
static_assert(offsetof(ProcessDetail, ParentProcessCommandLine) == 17064, "layout");
static_assert(offsetof(ProcessDetail, ParentProcessSignName) == 25256, "layout");
static_assert(offsetof(ProcessDetail, ParentProcessHash) == 27304, "layout");
static_assert(sizeof(ProcessDetail) == 27432, "layout");
#endif

// Questions about the machine's processes. Every operation returns 0 for success and 1 for
// failure (not HRESULTs). Times are FILETIME values (100 ns units since 1601-01-01 UTC).
struct IProcessEnv : public IUnknown {
  // JSON text of the ancestor chain; a zero-filled block of 2 * L + 8 bytes.
  virtual int32_t STDMETHODCALLTYPE GetProcessChainJson(uint32_t processId, wchar_t** json) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessChainList(uint32_t processId, ProcessEntryList** list) = 0;
  // Releases a block returned by the chain operations; null is ignored. Always 0.
  virtual int32_t STDMETHODCALLTYPE FreeResult(void* block) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessChainJsonByUid(uint64_t processUid, wchar_t** json) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessChainListByUid(uint64_t processUid, ProcessEntryList** list) = 0;
  virtual int32_t STDMETHODCALLTYPE FindProcessUid(uint32_t processId, uint32_t parentProcessId, uint64_t* processUid) = 0;
  // Computed from the running process, not from the tree; 1 only for a null pointer.
  virtual int32_t STDMETHODCALLTYPE CalcProcessUid(uint32_t processId, uint64_t* processUid) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessDetail(uint32_t processId, ProcessDetail* detail) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessDetailByUid(uint64_t processUid, ProcessDetail* detail) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessDetailAtTime(uint32_t processId, uint64_t time, ProcessDetail* detail) = 0;
};

// The module's exports (ordinals 1 to 4).
typedef HRESULT(STDAPICALLTYPE* PFN_DllCanUnloadNow)(void);
typedef HRESULT(STDAPICALLTYPE* PFN_DllGetInterface)(const GUID& iid, void** object);
typedef HRESULT(STDAPICALLTYPE* PFN_DllRegisterServer)(void);
