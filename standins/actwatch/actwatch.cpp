// Stand-in for the host product's action monitor. Not product code.
#include <windows.h>
#include <tlhelp32.h>
#include <winternl.h>

#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "intake/action_record.h"
#include "siblings/sibling_interfaces.h"
#include "standins/actwatch/actwatch_exports.h"
#include "support/handles.h"

namespace {

struct Registration {
  ActionCallback callback;
  uint32_t code;
};

SRWLOCK g_registrationsLock = SRWLOCK_INIT;
std::vector<Registration>* g_registrations = new std::vector<Registration>;  // never freed
volatile LONG g_liveOn = 1;
volatile LONG g_liveStarted = 0;
volatile LONG g_liveDeliveries = 0;
volatile LONG g_liveSnapshots = 0;  // snapshots compared (or taken as the baseline)
volatile LONG g_refuseInterface = 0;
HMODULE g_self = nullptr;

int Deliver(uint32_t code, const ActionRecord* record, int32_t* lastResult) {
  int called = 0;
  ::AcquireSRWLockShared(&g_registrationsLock);
  for (const Registration& r : *g_registrations) {
    if (r.code != code) continue;
    const int32_t result = r.callback(record);
    if (lastResult) *lastResult = result;
    ++called;
  }
  ::ReleaseSRWLockShared(&g_registrationsLock);
  return called;
}

void CopyText(uint16_t* span, size_t capacity, const std::wstring& text) {
  const size_t n = text.size() < capacity ? text.size() : capacity;
  for (size_t i = 0; i < n; ++i) span[i] = static_cast<uint16_t>(text[i]);
  if (n < capacity) span[n] = 0;
}

// --- the live source -------------------------------------------------------------------

struct Seen {
  uint32_t parent;
};

std::map<uint32_t, Seen> Snapshot() {
  std::map<uint32_t, Seen> out;
  SnapshotHandle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W e;
  e.dwSize = sizeof(e);
  for (BOOL ok = ::Process32FirstW(snap.get(), &e); ok; ok = ::Process32NextW(snap.get(), &e))
    out[e.th32ProcessID] = Seen{e.th32ParentProcessID};
  return out;
}

bool ReadRemote(HANDLE process, uint32_t address, void* out, size_t size) {
  SIZE_T got = 0;
  return address && ::ReadProcessMemory(process, reinterpret_cast<LPCVOID>(static_cast<uintptr_t>(address)), out, size, &got) &&
         got == size;
}

// A UNICODE_STRING of a 32-bit process: length, capacity, buffer address.
bool ReadRemoteString(HANDLE process, uint32_t stringAddress, std::wstring& out) {
  struct {
    uint16_t length;
    uint16_t capacity;
    uint32_t buffer;
  } s{};
  if (!ReadRemote(process, stringAddress, &s, sizeof(s)) || s.length == 0) return false;
  std::wstring text(s.length / 2, L'\0');
  if (!ReadRemote(process, s.buffer, &text[0], s.length & ~1u)) return false;
  // Wine writes the parameters block while the process starts, so the length can be there
  // before the characters are: a text that still holds a zero is not written yet.
  if (text.find(L'\0') != std::wstring::npos) return false;
  out = text;
  return true;
}

using NtQueryInformationProcessFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

enum class Parameters { Unreadable, NotYet, Read };

// Command line and working directory from the process parameters of a process of this
// bitness: PEB + 0x10, then CurrentDirectory at 0x24 and CommandLine at 0x40. NotYet while
// the process has not set them up: Wine fills in the command line first and the directory a
// little later, and neither is empty once it has.
Parameters ReadParameters(HANDLE process, std::wstring& commandLine, std::wstring& workDirectory) {
  BOOL selfWow = FALSE, targetWow = FALSE;
  ::IsWow64Process(::GetCurrentProcess(), &selfWow);
  if (!::IsWow64Process(process, &targetWow) || selfWow != targetWow) return Parameters::Unreadable;
  static NtQueryInformationProcessFn query = reinterpret_cast<NtQueryInformationProcessFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  if (!query) return Parameters::Unreadable;
  ULONG info[6] = {};
  ULONG length = 0;
  if (query(process, 0, info, sizeof(info), &length) < 0) return Parameters::Unreadable;
  uint32_t parameters = 0;
  if (!ReadRemote(process, info[1] + 0x10, &parameters, sizeof(parameters)) || !parameters) return Parameters::NotYet;
  const bool haveLine = ReadRemoteString(process, parameters + 0x40, commandLine);
  const bool haveDirectory = ReadRemoteString(process, parameters + 0x24, workDirectory);
  return haveLine && haveDirectory ? Parameters::Read : Parameters::NotYet;
}

// For its first moments a process seen from outside can report a filler creation time (every
// byte 0x55), no image name and no process parameters yet: Wine builds them inside the new
// process as it starts. The stand-in waits until all are there (or the process has ended),
// however long a loaded machine takes, up to a bound for a process that never gets there.
constexpr uint64_t kUnsettledCreationTime = 0x5555555555555555ull;
constexpr ULONGLONG kSettleMs = 3000;

void ReportStart(uint32_t pid, uint32_t parent) {
  ActionRecord* record = static_cast<ActionRecord*>(::calloc(1, sizeof(ActionRecord)));
  if (!record) return;
  record->ActionCode = kActionProcessStart;
  record->ProcessId = pid;
  record->ParentProcessId = parent;
  const DWORD full = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ | PROCESS_QUERY_INFORMATION;
  ProcessHandle process(::OpenProcess(full, FALSE, pid));
  const bool canRead = static_cast<bool>(process);
  if (!process) process.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process) {
    wchar_t path[MAX_PATH * 4];
    uint64_t created = 0;
    bool haveTimes = false, havePath = false;
    std::wstring commandLine, workDirectory;
    const ULONGLONG deadline = ::GetTickCount64() + kSettleMs;
    for (;;) {
      FILETIME creation{}, exit{}, kernel{}, user{};
      haveTimes = ::GetProcessTimes(process.get(), &creation, &exit, &kernel, &user) != FALSE;
      created = (uint64_t{creation.dwHighDateTime} << 32) | creation.dwLowDateTime;
      DWORD size = ARRAYSIZE(path);
      havePath = ::QueryFullProcessImageNameW(process.get(), 0, path, &size) != FALSE && size > 0;
      const Parameters parameters =
          canRead ? ReadParameters(process.get(), commandLine, workDirectory) : Parameters::Unreadable;
      const bool ended = haveTimes && (exit.dwLowDateTime | exit.dwHighDateTime) != 0;
      const bool settled = havePath && !(haveTimes && created == kUnsettledCreationTime) && parameters != Parameters::NotYet;
      if (ended || settled || ::GetTickCount64() >= deadline) break;
      ::Sleep(1);
    }
    if (havePath) CopyText(record->ImagePath, kActionImagePathUnits, path);
    if (haveTimes && created != kUnsettledCreationTime) record->ProcessUid = uint64_t{pid} ^ created;
    CopyText(record->CommandLine, kActionCommandLineUnits, commandLine);
    CopyText(record->WorkDirectory, kActionWorkDirectoryUnits, workDirectory);
  }
  Deliver(kActionProcessStart, record, nullptr);
  ::InterlockedIncrement(&g_liveDeliveries);
  ::free(record);
}

void ReportExit(uint32_t pid, uint32_t parent) {
  ActionRecord* record = static_cast<ActionRecord*>(::calloc(1, sizeof(ActionRecord)));
  if (!record) return;
  record->ActionCode = kActionProcessExit;
  record->ProcessId = pid;
  record->ParentProcessId = parent;
  Deliver(kActionProcessExit, record, nullptr);
  ::InterlockedIncrement(&g_liveDeliveries);
  ::free(record);
}

// The live source's last snapshot. The baseline is taken inside the first registration call
// (and when the source is switched back on), so every process started after a registration
// returns is reported; it is dropped when the last callback goes or the source is switched off.
SRWLOCK g_liveLock = SRWLOCK_INIT;
std::map<uint32_t, Seen>* g_previous = new std::map<uint32_t, Seen>;  // never freed
bool g_haveBaseline = false;

bool AnyRegistration() {
  ::AcquireSRWLockShared(&g_registrationsLock);
  const bool any = !g_registrations->empty();
  ::ReleaseSRWLockShared(&g_registrationsLock);
  return any;
}

void TakeBaselineIfNone() {
  ::AcquireSRWLockExclusive(&g_liveLock);
  if (!g_haveBaseline && g_liveOn) {
    std::map<uint32_t, Seen> now = Snapshot();
    if (!now.empty()) {
      g_previous->swap(now);
      g_haveBaseline = true;
      ::InterlockedIncrement(&g_liveSnapshots);
    }
  }
  ::ReleaseSRWLockExclusive(&g_liveLock);
}

// Checked under the live lock, so a registration racing with the last unregistration either
// finds the baseline dropped and takes a new one, or keeps the old one.
void DropBaseline(bool onlyWithoutRegistrations) {
  ::AcquireSRWLockExclusive(&g_liveLock);
  if (!onlyWithoutRegistrations || !AnyRegistration()) {
    g_haveBaseline = false;
    g_previous->clear();
  }
  ::ReleaseSRWLockExclusive(&g_liveLock);
}

DWORD WINAPI LiveSource(LPVOID) {
  for (;;) {
    ::Sleep(50);
    if (!g_liveOn) continue;
    std::vector<std::pair<uint32_t, uint32_t>> exits, starts;  // pid, parent
    ::AcquireSRWLockExclusive(&g_liveLock);
    std::map<uint32_t, Seen> now;
    if (g_haveBaseline) now = Snapshot();
    if (!now.empty()) {
      const std::map<uint32_t, Seen>& previous = *g_previous;
      for (const auto& [pid, seen] : previous) {
        auto it = now.find(pid);
        if (it == now.end() || it->second.parent != seen.parent) exits.emplace_back(pid, seen.parent);
      }
      // New processes are reported parents first, as they started, whatever order their ids
      // come in: a child with a lower (reused) id must not arrive before its parent.
      std::map<uint32_t, bool> fresh;  // pid -> reported yet
      for (const auto& [pid, seen] : now) {
        auto it = previous.find(pid);
        if (it == previous.end() || it->second.parent != seen.parent) fresh[pid] = false;
      }
      std::vector<uint32_t> pending;
      for (auto& [pid, reported] : fresh) {
        for (uint32_t p = pid; fresh.count(p) && !fresh[p]; p = now[p].parent) {
          pending.push_back(p);
          fresh[p] = true;
          if (now[p].parent == p) break;
        }
        for (auto r = pending.rbegin(); r != pending.rend(); ++r) starts.emplace_back(*r, now[*r].parent);
        pending.clear();
      }
      g_previous->swap(now);
      ::InterlockedIncrement(&g_liveSnapshots);
    }
    // Reported with the lock held, so once the source is switched off no report of it is
    // still on its way (a live callback must not register, unregister or switch the source).
    for (const auto& [pid, parent] : exits) ReportExit(pid, parent);
    for (const auto& [pid, parent] : starts) ReportStart(pid, parent);
    ::ReleaseSRWLockExclusive(&g_liveLock);
  }
}

void StartLiveSourceOnce() {
  if (::InterlockedCompareExchange(&g_liveStarted, 1, 0) != 0) return;
  // The thread runs for the life of the process, so it keeps this DLL loaded.
  HMODULE pin = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&LiveSource)), &pin);
  ThreadHandle thread(::CreateThread(nullptr, 0, LiveSource, nullptr, 0, nullptr));
}

// --- the interface ---------------------------------------------------------------------

class Monitor final : public IRegisterActionCallback {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IRegisterActionCallback)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&refs_)); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(::InterlockedDecrement(&refs_)); }

  HRESULT STDMETHODCALLTYPE RegisterActionCallback(ActionCallback callback, uint32_t code) override {
    if (!callback) return E_INVALIDARG;
    ::AcquireSRWLockExclusive(&g_registrationsLock);
    g_registrations->push_back(Registration{callback, code});
    ::ReleaseSRWLockExclusive(&g_registrationsLock);
    if (g_liveOn) {
      TakeBaselineIfNone();
      StartLiveSourceOnce();
    }
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE UnregisterActionCallback(ActionCallback callback, uint32_t code) override {
    HRESULT hr = S_FALSE;
    ::AcquireSRWLockExclusive(&g_registrationsLock);
    for (auto it = g_registrations->begin(); it != g_registrations->end(); ++it) {
      if (it->callback == callback && it->code == code) {
        g_registrations->erase(it);
        hr = S_OK;
        break;
      }
    }
    ::ReleaseSRWLockExclusive(&g_registrationsLock);
    DropBaseline(true);
    return hr;
  }

 private:
  volatile LONG refs_ = 0;
};

Monitor g_monitor;

// --- the injected source: a small pool of delivery threads --------------------------------
//
// Callers hand over a job and sleep until a pool thread has delivered it, so a delivery costs
// two wake-ups rather than a thread's creation and end.

constexpr int kDeliveryThreads = 4;

struct Job {
  bool ownCode;  // each record goes to the registrations of its own action code
  uint32_t code;
  const ActionRecord* records;  // count records, or one null record
  uint32_t count;
  int called;
  int32_t lastResult;
  bool done;
};

SRWLOCK g_jobsLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_jobReady = CONDITION_VARIABLE_INIT;
CONDITION_VARIABLE g_jobDone = CONDITION_VARIABLE_INIT;
std::deque<Job*>* g_jobs = new std::deque<Job*>;  // never freed: the pool lives as long as the process
INIT_ONCE g_poolOnce = INIT_ONCE_STATIC_INIT;
volatile LONG g_poolThreads = 0;

DWORD WINAPI PoolThread(LPVOID) {
  for (;;) {
    ::AcquireSRWLockExclusive(&g_jobsLock);
    while (g_jobs->empty()) ::SleepConditionVariableSRW(&g_jobReady, &g_jobsLock, INFINITE, 0);
    Job* job = g_jobs->front();
    g_jobs->pop_front();
    ::ReleaseSRWLockExclusive(&g_jobsLock);

    int called = 0;
    int32_t lastResult = job->lastResult;
    if (!job->records) {
      called = Deliver(job->code, nullptr, &lastResult);
    } else {
      for (uint32_t i = 0; i < job->count; ++i) {
        const ActionRecord* r = job->records + i;
        called += Deliver(job->ownCode ? r->ActionCode : job->code, r, &lastResult);
      }
    }

    ::AcquireSRWLockExclusive(&g_jobsLock);
    job->called = called;
    job->lastResult = lastResult;
    job->done = true;
    ::ReleaseSRWLockExclusive(&g_jobsLock);
    ::WakeAllConditionVariable(&g_jobDone);
  }
}

BOOL CALLBACK StartPool(PINIT_ONCE, PVOID, PVOID*) {
  // The threads run for the life of the process, so they keep this DLL loaded.
  HMODULE pin = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(reinterpret_cast<void*>(&PoolThread)), &pin);
  for (int i = 0; i < kDeliveryThreads; ++i) {
    ThreadHandle thread(::CreateThread(nullptr, 0, PoolThread, nullptr, 0, nullptr));
    if (!thread) break;
    ::InterlockedIncrement(&g_poolThreads);
  }
  return TRUE;
}

// Runs the job on a pool thread and returns once it is done; false when there is no pool.
bool RunOnPool(Job& job) {
  ::InitOnceExecuteOnce(&g_poolOnce, StartPool, nullptr, nullptr);
  if (g_poolThreads == 0) return false;
  ::AcquireSRWLockExclusive(&g_jobsLock);
  g_jobs->push_back(&job);
  ::WakeConditionVariable(&g_jobReady);
  while (!job.done) ::SleepConditionVariableSRW(&g_jobDone, &g_jobsLock, INFINITE, 0);
  ::ReleaseSRWLockExclusive(&g_jobsLock);
  return true;
}

// count records of length bytes each, laid end to end, as zero-padded full records.
ActionRecord* CopyRecords(const void* records, uint32_t count, uint32_t length) {
  ActionRecord* copy = static_cast<ActionRecord*>(::calloc(count, sizeof(ActionRecord)));
  if (!copy) return nullptr;
  const size_t n = length < sizeof(ActionRecord) ? length : sizeof(ActionRecord);
  for (uint32_t i = 0; i < count; ++i)
    ::memcpy(copy + i, static_cast<const uint8_t*>(records) + size_t{i} * length, n);
  return copy;
}

}  // namespace

extern "C" {

__declspec(dllexport) HRESULT __stdcall DllGetInterface(const GUID& iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (g_refuseInterface || !IsEqualGUID(iid, IID_IRegisterActionCallback)) return E_NOINTERFACE;
  return g_monitor.QueryInterface(iid, out);
}

__declspec(dllexport) int __stdcall ActwatchDeliver(uint32_t code, const void* record, uint32_t length, int32_t* lastResult) {
  ActionRecord* copy = nullptr;
  if (record && !(copy = CopyRecords(record, 1, length))) return -1;
  Job job{false, code, copy, copy ? 1u : 0u, 0, 0, false};
  const bool ran = RunOnPool(job);
  ::free(copy);
  if (!ran) return -1;
  if (lastResult) *lastResult = job.lastResult;
  return job.called;
}

__declspec(dllexport) int __stdcall ActwatchDeliverBatch(const void* records, uint32_t count, uint32_t length) {
  if (!records || count == 0 || length == 0 || count > 0x7FFFFFFFu / sizeof(ActionRecord)) return -1;
  // Whole records are delivered from the caller's memory, which stays put while it waits: a
  // storm's batches then cost the process nothing of its own heap.
  const bool whole = length == sizeof(ActionRecord);
  ActionRecord* copy = whole ? nullptr : CopyRecords(records, count, length);
  if (!whole && !copy) return -1;
  Job job{true, 0, whole ? static_cast<const ActionRecord*>(records) : copy, count, 0, 0, false};
  const bool ran = RunOnPool(job);
  ::free(copy);
  return ran ? job.called : -1;
}

__declspec(dllexport) void __stdcall ActwatchSetLiveSource(int on) {
  ::InterlockedExchange(&g_liveOn, on ? 1 : 0);
  if (!on) {
    DropBaseline(false);
  } else if (AnyRegistration()) {
    TakeBaselineIfNone();
    StartLiveSourceOnce();
  }
}

__declspec(dllexport) void __stdcall ActwatchRefuseInterface(int refuse) {
  ::InterlockedExchange(&g_refuseInterface, refuse ? 1 : 0);
}

__declspec(dllexport) int __stdcall ActwatchRegisteredCount(uint32_t code) {
  int n = 0;
  ::AcquireSRWLockShared(&g_registrationsLock);
  for (const Registration& r : *g_registrations) n += r.code == code ? 1 : 0;
  ::ReleaseSRWLockShared(&g_registrationsLock);
  return n;
}

__declspec(dllexport) int __stdcall ActwatchLiveDeliveries(void) { return g_liveDeliveries; }

__declspec(dllexport) int __stdcall ActwatchAwaitSnapshots(int count, DWORD milliseconds) {
  const LONG target = g_liveSnapshots + count;
  const ULONGLONG deadline = ::GetTickCount64() + milliseconds;
  while (g_liveSnapshots < target) {
    if (::GetTickCount64() >= deadline) return 0;
    ::Sleep(5);
  }
  return 1;
}

}  // extern "C"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_self = instance;
    wchar_t value[8] = {};
    if (::GetEnvironmentVariableW(L"ACTWATCH_LIVE", value, ARRAYSIZE(value)) && value[0] == L'0') g_liveOn = 0;
  }
  return TRUE;
}
