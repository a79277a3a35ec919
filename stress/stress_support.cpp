#include "stress/stress_support.h"

#include <psapi.h>
#include <tlhelp32.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "common/action_record_builder.h"
#include "common/process_figures.h"
#include "common/stage_paths.h"

namespace stress {

namespace {

// The result has no trailing backslash, so callers add their own: C:\t\stress_host.exe gives C:\t.
std::wstring ExeDir() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir = path;
  return dir.substr(0, dir.find_last_of(L'\\'));
}

template <typename Fn>
Fn ProcAs(HMODULE module, const char* name) {
  // A missing export comes back as null through both casts, so callers test the result before
  // calling it.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

}  // namespace

// Returns an empty string as soon as one copy fails. The results of creating the folders are
// ignored because they may exist from an earlier run; a folder that is really absent shows up as a
// failed copy.
std::wstring PrepareFolder(const std::wstring& name, const std::wstring& certProbeVariant) {
  const std::wstring root = ExeDir() + L"\\runs";
  const std::wstring folder = root + L"\\" + name;
  ::CreateDirectoryW(root.c_str(), nullptr);
  ::CreateDirectoryW(folder.c_str(), nullptr);
  const wchar_t* files[] = {L"VexProcessEnv.dll", L"CertProbe.dll", L"Digestor.dll", L"outbox.dll", L"Taskrun.dll",
                            L"actwatch.dll"};
  for (const wchar_t* file : files) {
    std::wstring from = StagePath(file);
    // Only the source changes for a variant. The copy keeps the usual file name, so the folder
    // looks the same to whatever loads from it.
    if (!certProbeVariant.empty() && wcscmp(file, L"CertProbe.dll") == 0)
      from = StageDir() + L"\\variants\\" + certProbeVariant + L"\\" + file;
    if (!::CopyFileW(from.c_str(), (folder + L"\\" + file).c_str(), FALSE)) {
      fprintf(stderr, "cannot copy %s (%lu)\n", Narrow(from).c_str(), ::GetLastError());
      return L"";
    }
  }
  return folder;
}

LoadedModule::LoadedModule(const std::wstring& folder) {
  module_.reset(::LoadLibraryExW((folder + L"\\VexProcessEnv.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (!module_) return;
  auto canUnloadNow = ProcAs<PFN_DllCanUnloadNow>(module_.get(), "DllCanUnloadNow");
  auto get = ProcAs<PFN_DllGetInterface>(module_.get(), "DllGetInterface");
  if (!canUnloadNow || !get) return;
  get(IID_IPlugin, plugin_.put_void());
  get(IID_IProcessEnv, env_.put_void());
}

// A module that will not go stays loaded for the rest of the process.
LoadedModule::~LoadedModule() {
  if (!ReleaseAndUnload()) module_.release();
}

bool LoadedModule::ReleaseAndUnload() {
  plugin_.reset();
  env_.reset();
  return FreeIfUnloadable(module_);
}

Monitor::Monitor(const std::wstring& folder) {
  // The very module the plugin binds: same path, same instance.
  HMODULE m = ::LoadLibraryW((folder + L"\\actwatch.dll").c_str());
  if (!m) return;
  // The live source goes off before the delivery functions are even looked up, so real process
  // events do not mix with injected ones. The library handle is not freed here, which keeps the
  // stored function pointers valid.
  if (auto live = ProcAs<ActwatchSetLiveSourceFn>(m, "ActwatchSetLiveSource")) live(0);
  deliver_ = ProcAs<ActwatchDeliverFn>(m, "ActwatchDeliver");
  batch_ = ProcAs<ActwatchDeliverBatchFn>(m, "ActwatchDeliverBatch");
}

// ---- clock ---------------------------------------------------------------------------------

namespace {

// Atomic because the module's threads may read it through the two functions below while the host
// moves it.
std::atomic<int64_t> g_offsetSeconds{0};
using TimeFn = long(__cdecl*)(long*);
TimeFn g_realTime = nullptr;

void WINAPI HostSystemTime(FILETIME* now) {
  ::GetSystemTimeAsFileTime(now);
  uint64_t t = (uint64_t{now->dwHighDateTime} << 32) | now->dwLowDateTime;
  // FILETIME counts 100 ns units, 10,000,000 to a second: an offset of 3600 adds 36,000,000,000. A
  // negative offset also works, as unsigned wraparound turns the addition into a subtraction.
  t += static_cast<uint64_t>(g_offsetSeconds.load()) * 10000000ull;
  now->dwLowDateTime = static_cast<DWORD>(t);
  now->dwHighDateTime = static_cast<DWORD>(t >> 32);
}

long __cdecl HostTime(long* out) {
  const long t = g_realTime(nullptr) + static_cast<long>(g_offsetSeconds.load());
  if (out) *out = t;
  return t;
}

// Replaces one import of the module by name; false when the module does not import it.
bool PatchImport(HMODULE module, const char* dll, const char* name, void* replacement) {
  // A module handle is the address the image is loaded at, and the offsets in its headers are
  // relative to that address.
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!dir.VirtualAddress) return false;
  bool patched = false;
  for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); d->Name; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    // The loader overwrites the FirstThunk table with function addresses, so names are read from
    // the original table when there is one. Both tables are walked in step: entry i of one names
    // the function in slot i of the other.
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData; ++names, ++slots) {
      // An import by ordinal carries no name to compare.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      // The import table may be read-only once loaded, so its page is opened for this one write
      // and then gets its former protection back.
      DWORD old = 0;
      ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old);
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      ::VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
      patched = true;
    }
  }
  return patched;
}

}  // namespace

bool RedirectModuleClock(HMODULE module) {
  // The real function must be known before the patch, because HostTime calls it as soon as the
  // module asks for the time.
  if (!g_realTime) g_realTime = ProcAs<TimeFn>(::GetModuleHandleW(L"msvcrt.dll"), "time");
  if (!g_realTime) return false;
  // Both patches are tried whatever the first one gives, so a false result can still leave one of
  // the two imports redirected.
  const bool system = PatchImport(module, "KERNEL32.dll", "GetSystemTimeAsFileTime", reinterpret_cast<void*>(&HostSystemTime));
  const bool calendar = PatchImport(module, "msvcrt.dll", "time", reinterpret_cast<void*>(&HostTime));
  return system && calendar;
}

// Moves add up: two calls with 3600 put the module two hours ahead.
void AdvanceClock(int64_t seconds) { g_offsetSeconds += seconds; }
int64_t ClockOffsetSeconds() { return g_offsetSeconds.load(); }

// ---- figures -------------------------------------------------------------------------------

namespace {

DWORD WINAPI Nothing(LPVOID) { return 0; }

// Wine frees the stack of an ended thread only once another thread ends: the host's last
// worker thread would otherwise count with its whole stack. A thread with a small stack ends
// after it, so only that small stack is left over.
void FlushEndedThreadStacks() {
  for (int i = 0; i < 2; ++i) {
    ThreadHandle t(::CreateThread(nullptr, 64 * 1024, Nothing, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!t) return;
    ::WaitForSingleObject(t.get(), INFINITE);
  }
}

}  // namespace

ProcessFigures MeasureProcess() {
  FlushEndedThreadStacks();
  ProcessFigures f;
  f.handles = OwnHandleCount();  // first: its buffer is taken at the first call
  f.tlsIndex = LowestFreeTlsIndex();
  f.privateBytes = CommittedPrivateBytes();
  if (SnapshotHandle snap{::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0)}) {
    THREADENTRY32 e;
    e.dwSize = sizeof(e);
    for (BOOL ok = ::Thread32First(snap.get(), &e); ok; ok = ::Thread32Next(snap.get(), &e))
      if (e.th32OwnerProcessID == ::GetCurrentProcessId()) ++f.threads;
  }
  return f;
}

double Mb(double bytes) { return bytes / (1024.0 * 1024.0); }
// Converts before subtracting, so a shrinking figure comes out negative instead of wrapping: 10 MB
// after 12 MB gives -2.
double MbDelta(size_t later, size_t earlier) { return Mb(static_cast<double>(later) - static_cast<double>(earlier)); }

// A latency of 25 us lands in bucket 2, and anything from 199,990 us up in the last one, while
// max_ keeps the exact value. The counters are plain, so threads recording at once need a
// histogram each, joined afterwards with Merge.
void Latency::Add(int64_t micros) noexcept {
  if (micros < 0) micros = 0;
  int64_t b = micros / 10;
  if (b >= kBuckets) b = kBuckets - 1;
  ++buckets_[b];
  ++count_;
  if (micros > max_) max_ = micros;
}

void Latency::Merge(const Latency& other) noexcept {
  for (int i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  if (other.max_ > max_) max_ = other.max_;
}

double Latency::Quantile(double q) const noexcept {
  if (!count_) return 0;
  // The rank counts from zero: with 100 samples, q = 0.99 gives 98, so the answer is the bucket
  // holding the 99th smallest.
  const uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(count_ - 1));
  uint64_t seen = 0;
  for (int i = 0; i < kBuckets; ++i) {
    seen += buckets_[i];
    // Gives the bucket's upper edge, so a 25 us sample reads as 30 and a quantile can slightly
    // exceed Max(). The last bucket has no upper edge and gives the maximum instead.
    if (seen > rank) return i == kBuckets - 1 ? static_cast<double>(max_) : (i + 1) * 10.0;
  }
  return static_cast<double>(max_);
}

int64_t NowMicros() {
  static LARGE_INTEGER frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  return static_cast<int64_t>(now.QuadPart * 1000000 / frequency.QuadPart);
}

// ---- events --------------------------------------------------------------------------------

FakeProcess FakeOf(uint32_t index, uint32_t parent) {
  // Created after this host (so linked below it), one microsecond apart, from the moment the
  // stress host started; the key is the id XOR that time, as the monitor computes it.
  static const uint64_t base = [] {
    FILETIME now;
    ::GetSystemTimeAsFileTime(&now);
    return (uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  }();
  FakeProcess p;
  // Ids step by four, so index 3 gives 0x0200000C. The base time is fixed at the first call, so an
  // index keeps its id and key for the whole run.
  p.pid = 0x02000000u + 4u * index;
  p.ppid = parent;
  p.uid = (base + uint64_t{index} * 10ull) ^ p.pid;
  return p;
}

std::wstring FakePath(uint32_t index, const std::wstring& folder) {
  // Paths repeat every 97 indices, so 0 and 97 share image-0.exe; the serial in the command line
  // still tells them apart.
  return folder + L"\\image-" + std::to_wstring(index % 97) + L".exe";
}

std::wstring FakeCommandLine(uint32_t index, const std::wstring& path) {
  return L"\"" + path + L"\" --serial=" + std::to_wstring(index);
}

void FillStart(ActionRecord& r, const FakeProcess& p, const std::wstring& path, const std::wstring& commandLine,
               const std::wstring& workDirectory) {
  // Clears whatever an earlier use left in the record, so fields not set below are zero.
  memset(&r, 0, sizeof(r));
  r.ActionCode = kActionProcessStart;
  r.ProcessId = p.pid;
  r.ParentProcessId = p.ppid;
  PutText(r.ImagePath, kActionImagePathUnits, path);
  PutText(r.CommandLine, kActionCommandLineUnits, commandLine);
  PutText(r.WorkDirectory, kActionWorkDirectoryUnits, workDirectory);
  r.ProcessUid = p.uid;
}

// ProcessUid stays 0 here: an exit is identified by its process id alone.
void FillExit(ActionRecord& r, uint32_t pid, uint32_t ppid) {
  memset(&r, 0, sizeof(r));
  r.ActionCode = kActionProcessExit;
  r.ProcessId = pid;
  r.ParentProcessId = ppid;
}

uint64_t RealUid(uint32_t pid) {
  ProcessHandle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!h) return 0;
  FILETIME c{}, e{}, k{}, u{};
  uint64_t uid = 0;
  if (::GetProcessTimes(h.get(), &c, &e, &k, &u)) uid = ((uint64_t{c.dwHighDateTime} << 32) | c.dwLowDateTime) ^ pid;
  return uid;
}

// ---- output --------------------------------------------------------------------------------

void Figure(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printf("  ");
  vprintf(format, args);
  printf("\n");
  // Flushed line by line, so figures already printed survive if the case later crashes or hangs.
  fflush(stdout);
  va_end(args);
}

int Verdict(const char* caseName, bool pass, const std::string& why) {
  printf("verdict %s: %s%s%s\n", caseName, pass ? "PASS" : "FAIL", why.empty() ? "" : ": ", why.c_str());
  fflush(stdout);
  return pass ? 0 : 1;
}

std::string Narrow(const std::wstring& text) {
  std::string out;
  // One question mark per UTF-16 unit, so a character outside the basic plane gives two.
  for (wchar_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

}  // namespace stress

namespace stress {
void DumpMemory(const char* when) {
  HANDLE heaps[64];
  DWORD n = ::GetProcessHeaps(64, heaps);
  printf("  [%s] heaps %lu\n", when, n);
  for (DWORD i = 0; i < n && i < 64; ++i) {
    PROCESS_HEAP_ENTRY e;
    e.lpData = nullptr;
    size_t busy = 0, freeb = 0, regions = 0, uncommitted = 0;
    // The lock keeps other threads from changing the heap during the walk; a heap that cannot be
    // locked is left out.
    if (!::HeapLock(heaps[i])) continue;
    while (::HeapWalk(heaps[i], &e)) {
      if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += e.cbData;
      else if (e.wFlags & PROCESS_HEAP_REGION) { regions += e.Region.dwCommittedSize; uncommitted += e.Region.dwUnCommittedSize; }
      else if (e.wFlags & PROCESS_HEAP_UNCOMMITTED_RANGE) {}
      else freeb += e.cbData;
    }
    ::HeapUnlock(heaps[i]);
    printf("   heap %p busy %.1f MB free %.1f MB region-committed %.1f MB\n", heaps[i], busy / 1048576.0, freeb / 1048576.0, regions / 1048576.0);
  }
  // Largest private committed regions by allocation base.
  MEMORY_BASIC_INFORMATION info;
  const char* a = nullptr;
  std::vector<std::pair<size_t, void*>> bases;
  void* curBase = nullptr; size_t cur = 0;
  while (::VirtualQuery(a, &info, sizeof(info)) == sizeof(info)) {
    // Neighbouring regions with the same allocation base are summed into one entry, which is
    // stored when the base changes. The last one is stored after the loop.
    if (info.AllocationBase != curBase) { if (cur) bases.push_back({cur, curBase}); curBase = info.AllocationBase; cur = 0; }
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) cur += info.RegionSize;
    const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    // Stops if the address no longer grows, which would otherwise loop forever at the top of the
    // address space.
    if (next <= a) break;
    a = next;
  }
  if (cur) bases.push_back({cur, curBase});
  if (getenv("STRESS_MAP")) {
    a = nullptr;
    while (::VirtualQuery(a, &info, sizeof(info)) == sizeof(info)) {
      if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
        printf("map %s %p %p %lu\n", when, info.AllocationBase, info.BaseAddress, (unsigned long)info.RegionSize);
      const char* next = static_cast<const char*>(info.BaseAddress) + info.RegionSize;
      if (next <= a) break;
      a = next;
    }
  }
  // Sorting through reverse iterators puts the largest sizes first, so the eight printed are the
  // biggest allocations.
  std::sort(bases.rbegin(), bases.rend());
  for (size_t i = 0; i < bases.size() && i < 8; ++i) printf("   region %p committed %.1f MB\n", bases[i].second, bases[i].first / 1048576.0);
}
}  // namespace stress
