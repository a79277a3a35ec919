// The validation kit's reporter. run-validation.cmd runs every test program of the kit and
// leaves in its results folder, per program, GoogleTest's XML, the program's exit code and its
// console output; this program turns them into one JUnit report and a summary a person reads,
// with the facts of the system it ran on.
//   kit_report run SECONDS LOG EXIT PROGRAM [ARGS...]
//       runs the program with its output into LOG, in a job of its own so that it and whatever
//       it started end when it ends or after SECONDS; writes its exit code into EXIT
//   kit_report plain NAME EXIT LOG XML   for a program without GoogleTest, run as above: one
//                                        case, passed when it exited with 0, its output the
//                                        failure's message
//   kit_report merge KIT_DIR RESULTS_DIR NAME...
// merge writes KIT_DIR\validation-report.xml and KIT_DIR\validation-summary.txt, prints the
// summary and exits 0 only when every program ran and nothing failed.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

bool ReadFile(const std::wstring& path, std::string* text) {
  std::ifstream in(path.c_str(), std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

bool WriteFile(const std::wstring& path, const std::string& text) {
  std::ofstream out(path.c_str(), std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// ---- reading GoogleTest's XML: elements, attributes, character data; nothing more is needed.

std::string DecodeEntities(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    const size_t end = s.find(';', i);
    if (end == std::string::npos) {
      out += s[i];
      continue;
    }
    const std::string name = s.substr(i + 1, end - i - 1);
    unsigned long code = 0;
    bool known = true;
    if (name == "lt") code = '<';
    else if (name == "gt") code = '>';
    else if (name == "amp") code = '&';
    else if (name == "quot") code = '"';
    else if (name == "apos") code = '\'';
    else if (name.size() > 2 && name[0] == '#' && (name[1] == 'x' || name[1] == 'X')) code = std::strtoul(name.c_str() + 2, nullptr, 16);
    else if (name.size() > 1 && name[0] == '#') code = std::strtoul(name.c_str() + 1, nullptr, 10);
    else known = false;
    if (!known) {
      out += s[i];
      continue;
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    i = end;
  }
  return out;
}

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
  std::string text;
  std::vector<Element> children;
  std::string Attr(const char* key) const {
    auto it = attributes.find(key);
    return it == attributes.end() ? std::string() : it->second;
  }
};

// False when the text is not a well-formed document of elements.
bool ParseXml(const std::string& s, Element* root) {
  std::vector<Element> stack(1);
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      const size_t next = s.find('<', i);
      stack.back().text += DecodeEntities(s.substr(i, next == std::string::npos ? std::string::npos : next - i));
      if (next == std::string::npos) break;
      i = next;
      continue;
    }
    if (s.compare(i, 9, "<![CDATA[") == 0) {
      const size_t end = s.find("]]>", i + 9);
      if (end == std::string::npos) return false;
      stack.back().text += s.substr(i + 9, end - i - 9);
      i = end + 3;
    } else if (s.compare(i, 4, "<!--") == 0) {
      const size_t end = s.find("-->", i + 4);
      if (end == std::string::npos) return false;
      i = end + 3;
    } else if (s.compare(i, 2, "<?") == 0 || s.compare(i, 2, "<!") == 0) {
      const size_t end = s.find('>', i);
      if (end == std::string::npos) return false;
      i = end + 1;
    } else if (s.compare(i, 2, "</") == 0) {
      const size_t end = s.find('>', i);
      if (end == std::string::npos || stack.size() < 2) return false;
      Element done = std::move(stack.back());
      stack.pop_back();
      if (s.substr(i + 2, end - i - 2).find(done.name) != 0) return false;
      stack.back().children.push_back(std::move(done));
      i = end + 1;
    } else {
      Element e;
      size_t j = i + 1;
      while (j < s.size() && !isspace(static_cast<unsigned char>(s[j])) && s[j] != '>' && s[j] != '/') e.name += s[j++];
      bool closed = false;
      for (;;) {
        while (j < s.size() && isspace(static_cast<unsigned char>(s[j]))) ++j;
        if (j >= s.size()) return false;
        if (s[j] == '>') {
          ++j;
          break;
        }
        if (s[j] == '/' && j + 1 < s.size() && s[j + 1] == '>') {
          closed = true;
          j += 2;
          break;
        }
        std::string key;
        while (j < s.size() && s[j] != '=' && !isspace(static_cast<unsigned char>(s[j]))) key += s[j++];
        while (j < s.size() && (s[j] == '=' || isspace(static_cast<unsigned char>(s[j])))) ++j;
        if (j >= s.size() || (s[j] != '"' && s[j] != '\'')) return false;
        const char quote = s[j];
        const size_t end = s.find(quote, j + 1);
        if (end == std::string::npos) return false;
        e.attributes[key] = DecodeEntities(s.substr(j + 1, end - j - 1));
        j = end + 1;
      }
      if (e.name.empty()) return false;
      if (closed) {
        stack.back().children.push_back(std::move(e));
      } else {
        stack.push_back(std::move(e));
      }
      i = j;
    }
  }
  if (stack.size() != 1) return false;
  *root = std::move(stack[0]);
  return true;
}

// ---- writing XML

std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#x0A;"; break;
      case '\r': break;
      case '\t': out += "&#x09;"; break;
      default:
        if (c < 0x20) out += "&#x" + std::string(1, "0123456789ABCDEF"[c >> 4]) + "0123456789ABCDEF"[c & 15] + ";";
        else out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Cdata(const std::string& s) {
  std::string out = "<![CDATA[";
  size_t from = 0;
  for (size_t at; (at = s.find("]]>", from)) != std::string::npos; from = at + 3) out += s.substr(from, at - from) + "]]]]><![CDATA[>";
  return out + s.substr(from) + "]]>";
}

// ---- the results

struct Case {
  std::string suite, name, time;
  enum Outcome { Passed, Failed, Skipped } outcome = Passed;
  std::string message;  // failures' text, or the skip's reason
};

struct Program {
  std::string name;
  bool haveExit = false;
  long long exitCode = 0;
  bool haveXml = false;
  std::string time;
  std::vector<Case> cases;
  int Count(Case::Outcome o) const {
    int n = 0;
    for (const Case& c : cases) n += c.outcome == o;
    return n;
  }
};

// GoogleTest's skip message begins with the place of the skip; the reason follows it.
std::string SkipReason(const std::string& message) {
  std::string reason = message;
  const size_t newline = reason.find('\n');
  if (newline != std::string::npos && reason.substr(0, newline).find(':') != std::string::npos) reason = reason.substr(newline + 1);
  while (!reason.empty() && isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
  return reason;
}

// An exit code as cmd shows it, an exception's status in hex.
std::string ExitText(const Program& p) {
  if (!p.haveExit) return "?";
  if (p.exitCode >= 0 && p.exitCode <= 0xFFFF) return std::to_string(p.exitCode);
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08lX", static_cast<unsigned long>(p.exitCode & 0xFFFFFFFF));
  return hex;
}

Program ReadProgram(const std::wstring& results, const std::string& name) {
  Program p;
  p.name = name;
  const std::wstring base = results + L"\\" + std::wstring(name.begin(), name.end());
  std::string text;
  if (ReadFile(base + L".exit", &text) && !text.empty()) {
    p.haveExit = true;
    p.exitCode = std::strtoll(text.c_str(), nullptr, 10);
  }
  Element root;
  if (ReadFile(base + L".xml", &text) && ParseXml(text, &root)) {
    for (const Element& top : root.children) {
      if (top.name != "testsuites") continue;
      p.haveXml = true;
      p.time = top.Attr("time");
      for (const Element& suite : top.children) {
        if (suite.name != "testsuite") continue;
        for (const Element& tc : suite.children) {
          if (tc.name != "testcase") continue;
          if (tc.Attr("status") == "notrun") continue;  // disabled: neither run nor skipped
          Case c;
          c.suite = suite.Attr("name");
          c.name = tc.Attr("name");
          c.time = tc.Attr("time");
          for (const Element& inner : tc.children) {
            if (inner.name == "failure") {
              c.outcome = Case::Failed;
              if (!c.message.empty()) c.message += "\n";
              c.message += inner.text.empty() ? inner.Attr("message") : inner.text;
            }
          }
          if (c.outcome != Case::Failed && tc.Attr("result") == "skipped") {
            c.outcome = Case::Skipped;
            for (const Element& inner : tc.children)
              if (inner.name == "skipped") c.message = SkipReason(inner.Attr("message"));
            if (c.message.empty()) c.message = "(no reason given)";
          }
          p.cases.push_back(c);
        }
      }
    }
  }
  // What the program's own report cannot say: it never wrote one, or it ended badly after it.
  Case whole;
  whole.suite = "(program)";
  whole.name = "Exit";
  whole.outcome = Case::Failed;
  if (!p.haveXml) {
    std::string log;
    ReadFile(base + L".log", &log);
    if (log.size() > 4000) log = "...\n" + log.substr(log.size() - 4000);
    whole.message = "no test results (the program did not start or ended before writing them); exit code " +
                    ExitText(p) + "\n" + log;
    p.cases.push_back(whole);
  } else if ((!p.haveExit || p.exitCode != 0) && p.Count(Case::Failed) == 0) {
    whole.message = "exited with code " + ExitText(p) + " although none of its tests failed";
    p.cases.push_back(whole);
  }
  return p;
}

std::string Report(const std::vector<Program>& programs) {
  int tests = 0, failures = 0, skipped = 0;
  double seconds = 0;
  for (const Program& p : programs) {
    tests += static_cast<int>(p.cases.size());
    failures += p.Count(Case::Failed);
    skipped += p.Count(Case::Skipped);
    seconds += std::atof(p.time.c_str());
  }
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<testsuites name=\"VexProcessEnv validation\" tests=\"" << tests << "\" failures=\"" << failures
    << "\" errors=\"0\" skipped=\"" << skipped << "\" time=\"" << seconds << "\">\n";
  for (const Program& p : programs) {
    x << "  <testsuite name=\"" << Escape(p.name) << "\" tests=\"" << p.cases.size() << "\" failures=\""
      << p.Count(Case::Failed) << "\" errors=\"0\" skipped=\"" << p.Count(Case::Skipped) << "\" time=\""
      << (p.time.empty() ? "0" : Escape(p.time)) << "\">\n";
    x << "    <properties><property name=\"exit-code\" value=\"" << ExitText(p) << "\"/></properties>\n";
    for (const Case& c : p.cases) {
      x << "    <testcase classname=\"" << Escape(p.name + "." + c.suite) << "\" name=\"" << Escape(c.name)
        << "\" time=\"" << (c.time.empty() ? "0" : Escape(c.time)) << "\"";
      if (c.outcome == Case::Passed) {
        x << "/>\n";
        continue;
      }
      x << ">\n";
      const std::string first = c.message.substr(0, c.message.find('\n'));
      if (c.outcome == Case::Failed)
        x << "      <failure message=\"" << Escape(first) << "\" type=\"failure\">" << Cdata(c.message) << "</failure>\n";
      else
        x << "      <skipped message=\"" << Escape(c.message) << "\"/>\n";
      x << "    </testcase>\n";
    }
    x << "  </testsuite>\n";
  }
  x << "</testsuites>\n";
  return x.str();
}

// ---- the facts of the system

std::string WindowsVersion() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof(v);
  if (!rtlGetVersion || rtlGetVersion(&v) != 0) return "unknown";
  std::string text = std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                     std::to_string(v.dwBuildNumber);
  HKEY key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    DWORD ubr = 0, size = sizeof(ubr);
    if (::RegQueryValueExW(key, L"UBR", nullptr, nullptr, reinterpret_cast<BYTE*>(&ubr), &size) == ERROR_SUCCESS)
      text += "." + std::to_string(ubr);
    text += " (build " + std::to_string(v.dwBuildNumber) + ")";
    // Windows 11 keeps "Windows 10" in ProductName: its build tells them apart.
    if (v.dwMajorVersion == 10) text += v.dwBuildNumber >= 22000 ? ", Windows 11" : ", Windows 10";
    for (const wchar_t* name : {L"ProductName", L"DisplayVersion", L"EditionID"}) {
      if (v.dwMajorVersion == 10 && std::wcscmp(name, L"ProductName") == 0) continue;
      wchar_t value[128] = {};
      size = sizeof(value) - sizeof(wchar_t);
      if (::RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS && value[0])
        text += std::string(", ") + Narrow(value);
    }
    ::RegCloseKey(key);
  } else {
    text += " (build " + std::to_string(v.dwBuildNumber) + ")";
  }
  return text;
}

std::string WineVersion() {
  using WineVersionFn = const char*(CDECL*)();
  auto wine = reinterpret_cast<WineVersionFn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version")));
  return wine ? std::string(wine()) : std::string();
}

std::string Wow64() {
  BOOL wow = FALSE;
  if (!::IsWow64Process(::GetCurrentProcess(), &wow)) return "unknown (IsWow64Process failed)";
  std::string text = wow ? "yes (a 32-bit process on a 64-bit Windows)" : "no (a 32-bit Windows)";
  using IsWow64Process2Fn = BOOL(WINAPI*)(HANDLE, USHORT*, USHORT*);
  auto second = reinterpret_cast<IsWow64Process2Fn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "IsWow64Process2")));
  USHORT process = 0, machine = 0;
  if (second && second(::GetCurrentProcess(), &process, &machine)) {
    const char* name = machine == 0x8664 ? "x64" : machine == 0xAA64 ? "ARM64" : machine == 0x14c ? "x86" : "other";
    text += std::string(", native machine ") + name;
  }
  return text;
}

std::string TimeZone() {
  DYNAMIC_TIME_ZONE_INFORMATION tz{};
  const DWORD which = ::GetDynamicTimeZoneInformation(&tz);
  std::string name = Narrow(tz.TimeZoneKeyName[0] ? tz.TimeZoneKeyName : tz.StandardName);
  const long bias = tz.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);
  const long ahead = -bias;
  char offset[32];
  std::snprintf(offset, sizeof(offset), "UTC%c%02ld:%02ld", ahead < 0 ? '-' : '+', labs(ahead) / 60, labs(ahead) % 60);
  return (name.empty() ? std::string("(unnamed)") : name) + ", " + offset + " now, daylight saving " +
         (which == TIME_ZONE_ID_DAYLIGHT ? "in effect" : tz.DaylightDate.wMonth ? "not in effect" : "not used");
}

std::string Summary(const std::vector<Program>& programs, bool passed) {
  std::ostringstream s;
  const std::string wine = WineVersion();
  s << "VexProcessEnv validation: " << (passed ? "PASSED" : "FAILED") << "\n\n";
  s << "Windows version:   " << WindowsVersion() << "\n";
  s << "Wine:              " << (wine.empty() ? std::string("no") : "yes, Wine " + wine + " (not a real Windows)") << "\n";
  s << "WOW64:             " << Wow64() << "\n";
  s << "ANSI code page:    " << ::GetACP() << " (OEM " << ::GetOEMCP() << ")\n";
  s << "Time zone:         " << TimeZone() << "\n\n";
  char line[256];
  std::snprintf(line, sizeof(line), "%-12s %7s %7s %8s %6s\n", "program", "passed", "failed", "skipped", "exit");
  s << line;
  int passedAll = 0, failedAll = 0, skippedAll = 0;
  for (const Program& p : programs) {
    std::snprintf(line, sizeof(line), "%-12s %7d %7d %8d %6s\n", p.name.c_str(), p.Count(Case::Passed),
                  p.Count(Case::Failed), p.Count(Case::Skipped), ExitText(p).c_str());
    s << line;
    passedAll += p.Count(Case::Passed);
    failedAll += p.Count(Case::Failed);
    skippedAll += p.Count(Case::Skipped);
  }
  std::snprintf(line, sizeof(line), "%-12s %7d %7d %8d\n", "total", passedAll, failedAll, skippedAll);
  s << line;
  s << "\nFailures: " << failedAll << "\n";
  for (const Program& p : programs)
    for (const Case& c : p.cases) {
      if (c.outcome != Case::Failed) continue;
      s << "  " << p.name << "  " << c.suite << "." << c.name << "\n";
      std::istringstream lines(c.message);
      for (std::string l; std::getline(lines, l);) s << "      " << l << "\n";
    }
  s << "\nSkips: " << skippedAll << "\n";
  for (const Program& p : programs)
    for (const Case& c : p.cases)
      if (c.outcome == Case::Skipped) s << "  " << p.name << "  " << c.suite << "." << c.name << ": " << c.message << "\n";
  return s.str();
}

// One argument as the C runtime's command-line parser reads it back.
std::wstring Quote(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

constexpr DWORD kTimedOut = 0x102;  // WAIT_TIMEOUT, as the exit code of a program ended for it

int Run(int argc, wchar_t** argv) {
  if (argc < 6) return 2;
  const DWORD seconds = static_cast<DWORD>(_wtoi(argv[2]));
  const std::wstring logPath = argv[3], exitPath = argv[4];
  std::wstring command;
  for (int i = 5; i < argc; ++i) command += (i > 5 ? L" " : L"") + Quote(argv[i]);

  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE log = ::CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = log;
  si.hStdError = log;
  PROCESS_INFORMATION pi{};
  DWORD code = 0;
  std::string note;
  if (log == INVALID_HANDLE_VALUE) {
    code = 1;
    note = "kit_report: cannot write the program's output file\n";
  } else if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    code = 1;
    note = "kit_report: the program did not start (error " + std::to_string(::GetLastError()) + ")\n";
  } else {
    if (job) ::AssignProcessToJobObject(job, pi.hProcess);
    ::ResumeThread(pi.hThread);
    if (::WaitForSingleObject(pi.hProcess, seconds * 1000) == WAIT_TIMEOUT) {
      note = "kit_report: ended after " + std::to_string(seconds) + " s without finishing\n";
      if (job) ::TerminateJobObject(job, kTimedOut);
      ::TerminateProcess(pi.hProcess, kTimedOut);
      ::WaitForSingleObject(pi.hProcess, 10000);
    }
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
  }
  if (job) ::CloseHandle(job);  // whatever the program left running ends with it
  if (log != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (!note.empty()) {
      ::SetFilePointer(log, 0, nullptr, FILE_END);
      ::WriteFile(log, note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
    }
    ::CloseHandle(log);
  }
  std::fputs(note.c_str(), stderr);
  WriteFile(exitPath, std::to_string(static_cast<long>(code)) + "\r\n");
  return 0;
}

int Plain(int argc, wchar_t** argv) {
  if (argc != 6) return 2;
  const std::string name = Narrow(argv[2]);
  std::string exitText;
  const bool haveExit = ReadFile(argv[3], &exitText) && !exitText.empty();
  const long long code = haveExit ? std::strtoll(exitText.c_str(), nullptr, 10) : -1;
  std::string log;
  ReadFile(argv[4], &log);
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"1\" failures=\"" << (code != 0)
    << "\" disabled=\"0\" errors=\"0\" name=\"AllTests\">\n  <testsuite name=\"" << Escape(name)
    << "\" tests=\"1\" failures=\"" << (code != 0) << "\" disabled=\"0\" skipped=\"0\" errors=\"0\">\n"
    << "    <testcase name=\"RunsAndChecksItsAnswers\" status=\"run\" result=\"completed\" classname=\"" << Escape(name) << "\"";
  if (code == 0) {
    x << "/>\n";
  } else {
    x << ">\n      <failure message=\"exited with code " << code << "\" type=\"\">"
      << Cdata("exited with code " + std::to_string(code) + "\n" + log) << "</failure>\n    </testcase>\n";
  }
  x << "  </testsuite>\n</testsuites>\n";
  return WriteFile(argv[5], x.str()) ? 0 : 1;
}

int Merge(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  const std::wstring kit = argv[2], results = argv[3];
  std::vector<Program> programs;
  for (int i = 4; i < argc; ++i) programs.push_back(ReadProgram(results, Narrow(argv[i])));
  bool passed = true;
  for (const Program& p : programs) passed = passed && p.Count(Case::Failed) == 0;
  const std::string summary = Summary(programs, passed);
  const bool written = WriteFile(kit + L"\\validation-report.xml", Report(programs)) &&
                       WriteFile(kit + L"\\validation-summary.txt", summary);
  std::fwrite(summary.data(), 1, summary.size(), stdout);
  if (!written) std::fprintf(stderr, "kit_report: cannot write the report into the kit's folder\n");
  return passed && written ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"run") == 0) return Run(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"plain") == 0) return Plain(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"merge") == 0) return Merge(argc, argv);
  std::fprintf(stderr, "usage: kit_report run SECONDS LOG EXIT PROGRAM [ARGS...] | plain NAME EXIT LOG XML |\n"
               "       merge KIT_DIR RESULTS_DIR NAME...\n");
  return 2;
}
