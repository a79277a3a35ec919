/* Host-facing declarations of VexProcessEnv.dll, for C and C++ hosts.
 *
 * The host loads the module by path, calls the exported DllGetInterface with one of the two
 * interface identifiers below and receives an interface pointer. Both interfaces are COM-style
 * (derived from IUnknown, __stdcall methods, as the platform's COM convention has it). C++ sees
 * them as classes with virtual methods; C sees each as a struct whose first member, lpVtbl,
 * points to a table of function pointers in the same slot order, taking the interface pointer
 * first: env->lpVtbl->GetProcessChainJson(env, pid, &json).
 * Buffers returned by the chain operations belong to the host until it hands them back
 * through IProcessEnv::FreeResult.
 * The reference, with who frees what and which thread may call what: docs/integration.md.
 */
#ifndef VEX_PROCESS_ENV_H
#define VEX_PROCESS_ENV_H

#include <stddef.h>
#include <stdint.h>
#include <unknwn.h>

#if defined(__GNUC__)
#define VEX_UNUSED __attribute__((unused))
#else
#define VEX_UNUSED
#endif

/* {00000000-1987-1010-0000-201412261605} */
static const GUID IID_IPlugin VEX_UNUSED = {0x00000000, 0x1987, 0x1010, {0x00, 0x00, 0x20, 0x14, 0x12, 0x26, 0x16, 0x05}};
/* {3E5D777C-A56D-4941-80E1-5C20A357387A} */
static const GUID IID_IProcessEnv VEX_UNUSED = {0x3E5D777C, 0xA56D, 0x4941, {0x80, 0xE1, 0x5C, 0x20, 0xA3, 0x57, 0x38, 0x7A}};

/* Result layouts. Little-endian; texts are UTF-16, cut to capacity - 1 and zero-terminated. */
#pragma pack(push, 8)
typedef struct ProcessEntry {
  uint32_t ProcessId;
  uint32_t Reserved0;
  uint64_t ProcessUid;
  uint32_t ParentProcessId;  /* 0xFFFFFFFF when the parent is unknown */
  uint32_t Reserved1;
  uint64_t ParentProcessUid;  /* filled by the lookups by ProcessUid only */
  wchar_t ProcessPath[1024];
  wchar_t ProcessWorkDirectory[1024];
  wchar_t ProcessCommandLine[4096];
} ProcessEntry;

/* 8 + Count * sizeof(ProcessEntry) bytes; Entries[0] is the process asked about, then its
 * parent, and so on towards the root. */
typedef struct ProcessEntryList {
  uint32_t Count;
  uint32_t Reserved;
  ProcessEntry Entries[1];
} ProcessEntryList;

/* Allocated by the caller. The first bytes repeat the ProcessEntry layout. */
typedef struct ProcessDetail {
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
} ProcessDetail;
#pragma pack(pop)

#ifdef __cplusplus

/* Starts and stops the module. Init's argument is ignored; Uninit always succeeds. */
struct IPlugin : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Init(ULONG_PTR context) = 0;
  virtual HRESULT STDMETHODCALLTYPE Uninit() = 0;
  virtual HRESULT STDMETHODCALLTYPE Reserved() { return 0; }
};

/* Questions about the machine's processes. Every operation returns 0 for success and 1 for
 * failure (not HRESULTs). Times are FILETIME values (100 ns units since 1601-01-01 UTC). */
struct IProcessEnv : public IUnknown {
  /* JSON text of the ancestor chain; a zero-filled block of 2 * L + 8 bytes. */
  virtual int32_t STDMETHODCALLTYPE GetProcessChainJson(uint32_t processId, wchar_t** json) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessChainList(uint32_t processId, ProcessEntryList** list) = 0;
  /* Releases a block returned by the chain operations; null is ignored. Always 0. */
  virtual int32_t STDMETHODCALLTYPE FreeResult(void* block) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessChainJsonByUid(uint64_t processUid, wchar_t** json) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessChainListByUid(uint64_t processUid, ProcessEntryList** list) = 0;
  virtual int32_t STDMETHODCALLTYPE FindProcessUid(uint32_t processId, uint32_t parentProcessId, uint64_t* processUid) = 0;
  /* Computed from the running process, not from the tree; 1 only for a null pointer. */
  virtual int32_t STDMETHODCALLTYPE CalcProcessUid(uint32_t processId, uint64_t* processUid) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessDetail(uint32_t processId, ProcessDetail* detail) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessDetailByUid(uint64_t processUid, ProcessDetail* detail) = 0;
  virtual int32_t STDMETHODCALLTYPE GetProcessDetailAtTime(uint32_t processId, uint64_t time, ProcessDetail* detail) = 0;
};

#else /* C */

typedef struct IPlugin IPlugin;
typedef struct IProcessEnv IProcessEnv;

/* The slots of IPlugin: IUnknown's three, then Init, Uninit, Reserved. */
typedef struct IPluginVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(IPlugin* This, REFIID iid, void** object);
  ULONG(STDMETHODCALLTYPE* AddRef)(IPlugin* This);
  ULONG(STDMETHODCALLTYPE* Release)(IPlugin* This);
  HRESULT(STDMETHODCALLTYPE* Init)(IPlugin* This, ULONG_PTR context);
  HRESULT(STDMETHODCALLTYPE* Uninit)(IPlugin* This);
  HRESULT(STDMETHODCALLTYPE* Reserved)(IPlugin* This);
} IPluginVtbl;

struct IPlugin {
  const IPluginVtbl* lpVtbl;
};

/* The slots of IProcessEnv: IUnknown's three, then the ten operations. */
typedef struct IProcessEnvVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(IProcessEnv* This, REFIID iid, void** object);
  ULONG(STDMETHODCALLTYPE* AddRef)(IProcessEnv* This);
  ULONG(STDMETHODCALLTYPE* Release)(IProcessEnv* This);
  int32_t(STDMETHODCALLTYPE* GetProcessChainJson)(IProcessEnv* This, uint32_t processId, wchar_t** json);
  int32_t(STDMETHODCALLTYPE* GetProcessChainList)(IProcessEnv* This, uint32_t processId, ProcessEntryList** list);
  int32_t(STDMETHODCALLTYPE* FreeResult)(IProcessEnv* This, void* block);
  int32_t(STDMETHODCALLTYPE* GetProcessChainJsonByUid)(IProcessEnv* This, uint64_t processUid, wchar_t** json);
  int32_t(STDMETHODCALLTYPE* GetProcessChainListByUid)(IProcessEnv* This, uint64_t processUid,
                                                       ProcessEntryList** list);
  int32_t(STDMETHODCALLTYPE* FindProcessUid)(IProcessEnv* This, uint32_t processId, uint32_t parentProcessId,
                                             uint64_t* processUid);
  int32_t(STDMETHODCALLTYPE* CalcProcessUid)(IProcessEnv* This, uint32_t processId, uint64_t* processUid);
  int32_t(STDMETHODCALLTYPE* GetProcessDetail)(IProcessEnv* This, uint32_t processId, ProcessDetail* detail);
  int32_t(STDMETHODCALLTYPE* GetProcessDetailByUid)(IProcessEnv* This, uint64_t processUid, ProcessDetail* detail);
  int32_t(STDMETHODCALLTYPE* GetProcessDetailAtTime)(IProcessEnv* This, uint32_t processId, uint64_t time,
                                                     ProcessDetail* detail);
} IProcessEnvVtbl;

struct IProcessEnv {
  const IProcessEnvVtbl* lpVtbl;
};

#endif /* __cplusplus */

/* The module's exports (ordinals 1 to 4). REFIID is a reference in C++ and a pointer in C:
 * the same argument on the stack. */
typedef HRESULT(STDAPICALLTYPE* PFN_DllCanUnloadNow)(void);
typedef HRESULT(STDAPICALLTYPE* PFN_DllGetInterface)(REFIID iid, void** object);
typedef HRESULT(STDAPICALLTYPE* PFN_DllRegisterServer)(void);

/* The layouts, checked in both languages. */
#if defined(__cplusplus)
#define VEX_LAYOUT(cond) static_assert(cond, "layout")
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEX_LAYOUT(cond) _Static_assert(cond, "layout")
#else
#define VEX_LAYOUT_JOIN2(a, b) a##b
#define VEX_LAYOUT_JOIN(a, b) VEX_LAYOUT_JOIN2(a, b)
#define VEX_LAYOUT(cond) typedef char VEX_LAYOUT_JOIN(vex_layout_, __LINE__)[(cond) ? 1 : -1]
#endif

VEX_LAYOUT(sizeof(wchar_t) == 2);
VEX_LAYOUT(offsetof(ProcessEntry, ProcessId) == 0);
VEX_LAYOUT(offsetof(ProcessEntry, Reserved0) == 4);
VEX_LAYOUT(offsetof(ProcessEntry, ProcessUid) == 8);
VEX_LAYOUT(offsetof(ProcessEntry, ParentProcessId) == 16);
VEX_LAYOUT(offsetof(ProcessEntry, Reserved1) == 20);
VEX_LAYOUT(offsetof(ProcessEntry, ParentProcessUid) == 24);
VEX_LAYOUT(offsetof(ProcessEntry, ProcessPath) == 32);
VEX_LAYOUT(offsetof(ProcessEntry, ProcessWorkDirectory) == 2080);
VEX_LAYOUT(offsetof(ProcessEntry, ProcessCommandLine) == 4128);
VEX_LAYOUT(sizeof(ProcessEntry) == 12320);
VEX_LAYOUT(offsetof(ProcessEntryList, Count) == 0);
VEX_LAYOUT(offsetof(ProcessEntryList, Reserved) == 4);
VEX_LAYOUT(offsetof(ProcessEntryList, Entries) == 8);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessId) == 0);
VEX_LAYOUT(offsetof(ProcessDetail, Reserved0) == 4);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessUid) == 8);
VEX_LAYOUT(offsetof(ProcessDetail, ParentProcessId) == 16);
VEX_LAYOUT(offsetof(ProcessDetail, Reserved1) == 20);
VEX_LAYOUT(offsetof(ProcessDetail, ParentProcessUid) == 24);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessPath) == 32);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessWorkDirectory) == 2080);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessCommandLine) == 4128);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessSignName) == 12320);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessHash) == 14368);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessFileSize) == 14496);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessImpHash) == 14504);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessFileCreationTime) == 14632);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessFileChangeTime) == 14760);
VEX_LAYOUT(offsetof(ProcessDetail, ProcessCreationTime) == 14888);
VEX_LAYOUT(offsetof(ProcessDetail, ParentProcessPath) == 15016);
VEX_LAYOUT(offsetof(ProcessDetail, ParentProcessCommandLine) == 17064);
VEX_LAYOUT(offsetof(ProcessDetail, ParentProcessSignName) == 25256);
VEX_LAYOUT(offsetof(ProcessDetail, ParentProcessHash) == 27304);
VEX_LAYOUT(sizeof(ProcessDetail) == 27432);
#ifndef __cplusplus
/* The C tables hold the slots in vtable order, one pointer each. */
VEX_LAYOUT(offsetof(IPluginVtbl, Init) == 3 * sizeof(void*));
VEX_LAYOUT(sizeof(IPluginVtbl) == 6 * sizeof(void*));
VEX_LAYOUT(offsetof(IProcessEnvVtbl, GetProcessChainJson) == 3 * sizeof(void*));
VEX_LAYOUT(offsetof(IProcessEnvVtbl, GetProcessDetailAtTime) == 12 * sizeof(void*));
VEX_LAYOUT(sizeof(IProcessEnvVtbl) == 13 * sizeof(void*));
#endif

#endif /* VEX_PROCESS_ENV_H */
