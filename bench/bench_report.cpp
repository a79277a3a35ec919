// The validation kit's bench report: runs the kit's bench programs one after another on this
// machine and writes bench-report.txt beside run-bench.cmd: the machine, the goal table of
// `make bench` with every figure measured here, what bounds the figures that are short, and each
// program's whole output. Exits with 0 when every program ran and printed its goal lines (a goal
// not met is a figure, not a failure).
//   bench_report KIT_FOLDER [short]
// The kit's folder holds bench\ (these programs) and stage\ (the monitor stand-in the intake
// runs on); the programs' scratch files go to bench-work\ there.
#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "support/handles.h"

namespace {

using JobHandle = UniqueHandle<NullHandleTraits>;

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string Format(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// ---- the machine

std::string Processor() {
  wchar_t name[256] = {};
  DWORD bytes = sizeof name - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &bytes) != ERROR_SUCCESS || !name[0])
    return "(not named by the system)";
  std::wstring text = name;
  while (!text.empty() && text.back() == L' ') text.pop_back();
  return Utf8(text);
}

std::string Cores() {
  DWORD bytes = 0;
  ::GetLogicalProcessorInformation(nullptr, &bytes);
  std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> info(bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) + 1);
  unsigned cores = 0, logical = 0;
  if (bytes && ::GetLogicalProcessorInformation(info.data(), &bytes)) {
    for (size_t i = 0; i < bytes / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION); ++i) {
      if (info[i].Relationship != RelationProcessorCore) continue;
      ++cores;
      for (ULONG_PTR m = info[i].ProcessorMask; m; m &= m - 1) ++logical;
    }
  }
  SYSTEM_INFO system{};
  ::GetNativeSystemInfo(&system);
  return Format("%u cores, %u logical processors (this 32-bit program may use %lu)", cores, logical,
                system.dwNumberOfProcessors);
}

std::string Memory() {
  MEMORYSTATUSEX m{};
  m.dwLength = sizeof m;
  if (!::GlobalMemoryStatusEx(&m)) return "(unknown)";
  return Format("%.1f GiB, %.1f GiB free at the start", m.ullTotalPhys / 1073741824.0, m.ullAvailPhys / 1073741824.0);
}

// The real version: RtlGetVersion is not held to 6.2 without a compatibility manifest.
std::string WindowsVersion() {
  using Fn = LONG(WINAPI*)(OSVERSIONINFOW*);
  const auto get = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOW v{};
  v.dwOSVersionInfoSize = sizeof v;
  if (!get || get(&v) != 0) return "(RtlGetVersion failed)";
  return Format("%lu.%lu.%lu (build %lu)", v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber, v.dwBuildNumber);
}

std::string Wine() {
  using Fn = const char*(CDECL*)();
  const auto wine = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
  return wine ? std::string("yes, ") + wine() : std::string("no");
}

std::string Wow64() {
  BOOL wow = FALSE;
  if (!::IsWow64Process(::GetCurrentProcess(), &wow)) return "(unknown)";
  return wow ? "yes (a 32-bit program on a 64-bit Windows)" : "no";
}

// ---- the programs

struct Program {
  Program(const wchar_t* n, std::wstring a, DWORD limit) : name(n), arguments(std::move(a)), limitSeconds(limit) {}
  const wchar_t* name;
  std::wstring arguments;  // after the program's own path
  DWORD limitSeconds;
  DWORD exitCode = 0;
  double seconds = 0;
  bool ran = false, timedOut = false;
  std::string output;
};

double Now() {
  LARGE_INTEGER t, f;
  ::QueryPerformanceCounter(&t);
  ::QueryPerformanceFrequency(&f);
  return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

std::string ReadAll(const std::wstring& path) {
  std::string text;
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                     0, nullptr));
  if (!file) return text;
  char buffer[16384];
  DWORD n = 0;
  while (::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr) && n) text.append(buffer, n);
  std::string plain;  // the console's line ends as in the rest of the report
  for (char c : text)
    if (c != '\r') plain += c;
  return plain;
}

// Runs the program from the bench folder with its output into LOG, in a job of its own so that
// it and what it started end after its limit.
void Run(Program& p, const std::wstring& bench, const std::wstring& log) {
  std::wstring command = L"\"" + bench + L"\\" + p.name + L".exe\" " + p.arguments;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  FileHandle out(::CreateFileW(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  JobHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!out || !job) return;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = si.hStdError = out.get();
  PROCESS_INFORMATION pi{};
  const double start = Now();
  if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, bench.c_str(), &si, &pi)) {
    p.output = Format("(did not start: error %lu)\n", ::GetLastError());
    return;
  }
  ProcessHandle process(pi.hProcess);
  ThreadHandle thread(pi.hThread);
  ::AssignProcessToJobObject(job.get(), process.get());
  ::ResumeThread(thread.get());
  p.ran = true;
  if (::WaitForSingleObject(process.get(), p.limitSeconds * 1000) != WAIT_OBJECT_0) {
    p.timedOut = true;
    ::TerminateJobObject(job.get(), 1);
    ::WaitForSingleObject(process.get(), 10000);
  }
  ::GetExitCodeProcess(process.get(), &p.exitCode);
  p.seconds = Now() - start;
  out.reset();
  p.output = ReadAll(log);
}

// ---- the report

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    const size_t bar = line.find(" | ", at);
    out.push_back(line.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) return out;
    at = bar + 3;
  }
}

std::string After(const std::string& field, const char* word) {
  const std::string w = std::string(word) + " ";
  return field.compare(0, w.size(), w) == 0 ? field.substr(w.size()) : field;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    fputs("usage: bench_report KIT_FOLDER [short]\n", stderr);
    return 2;
  }
  const std::wstring kit = argv[1];
  const bool brief = argc > 2 && std::wstring(argv[2]) == L"short";
  const std::wstring bench = kit + L"\\bench", work = kit + L"\\bench-work";
  ::CreateDirectoryW(work.c_str(), nullptr);
  wchar_t system[MAX_PATH] = {};
  ::GetSystemDirectoryW(system, MAX_PATH);  // the 32-bit system folder, as the module sees it
  const std::wstring images = L"\"" + std::wstring(system) + L"\"";
  const std::wstring monitor = L"\"" + kit + L"\\stage\\actwatch.dll\"";

  // The same programs as `make bench`, in its order; the short mode only runs them shorter.
  std::vector<Program> programs = {
      {L"md5_bench", brief ? L"--random=32 3" : L"--random=256 7", 300},
      {L"imphash_bench", brief ? L"--system 5" : L"--system 20", 300},
      {L"digest_cache_bench", images + (brief ? L" 2" : L" 5"), 300},
      {L"init_bench", L"\"" + work + L"\\init-images\"" + (brief ? L" 30 2" : L" 100 5"), 300},
      {L"intake_bench", monitor + L" " + images + (brief ? L" 2000" : L" 10000"), 300},
      {L"tree_bench", brief ? L"--short fixed threads" : L"fixed threads", 300},
      {L"record_memory_bench", L"20000", 300},
  };
  const double start = Now();
  const std::string machine = "Processor: " + Processor() + "\nCores: " + Cores() + "\nMemory: " + Memory() +
                              "\nWindows version: " + WindowsVersion() + "\nWine: " + Wine() + "\nWOW64: " + Wow64() +
                              "\n";
  printf("%s", machine.c_str());
  bool complete = true;
  std::string table, bounds, details;
  for (Program& p : programs) {
    printf("  %ls ...\n", p.name);
    fflush(stdout);
    Run(p, bench, work + L"\\" + p.name + L".log");
    int goals = 0;
    for (const std::string& line : Lines(p.output)) {
      const std::vector<std::string> f = Fields(line);
      if (f.size() == 6 && f[0] == "goal") {
        table += "| " + f[1] + " | " + After(f[2], "now") + " | " + After(f[3], "reference") + " | " +
                 After(f[4], "goal") + " | " + After(f[5], "met") + " |\n";
        ++goals;
      } else if (f.size() == 3 && f[0] == "bound") {
        bounds += "- " + f[1] + ": " + f[2] + "\n";
      }
    }
    const bool ok = p.ran && !p.timedOut && p.exitCode == 0 && goals > 0;
    complete = complete && ok;
    details += Format("== %s: %s, %.1f s\n", Utf8(p.name).c_str(),
                      !p.ran       ? "did not start"
                      : p.timedOut ? "ended at its limit"
                      : p.exitCode ? Format("exit code %lu", p.exitCode).c_str()
                      : goals      ? "ran"
                                   : "printed no goal line",
                      p.seconds) +
               p.output + (p.output.empty() || p.output.back() == '\n' ? "" : "\n");
  }
  const double took = Now() - start;

  std::string report = "VexProcessEnv bench report\n\n== The machine\n" + machine +
                       Format("Run: %s, %.0f s\n", brief ? "short" : "full", took) +
                       "\n== Goals, every figure from this run on this machine\n"
                       "| Figure | Now | Reference | Goal | Met |\n|---|---|---|---|---|\n" +
                       table + "\n== What bounds the figures, measured in the same run\n" + bounds +
                       "\n== Every program's output\n" + details;
  const std::wstring path = kit + L"\\bench-report.txt";
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (!file || !::WriteFile(file.get(), report.data(), static_cast<DWORD>(report.size()), &written, nullptr) ||
      written != report.size()) {
    fprintf(stderr, "bench_report: cannot write %ls\n", path.c_str());
    return 1;
  }
  printf("%s", table.c_str());
  printf("%s in %.0f s\n", complete ? "every program ran" : "NOT every program ran: see the report", took);
  return complete ? 0 : 1;
}
