// The validation kit's reporter. run-validation.cmd runs every test program of the kit and
// leaves in its results folder, per program, GoogleTest's XML, the program's exit code and its
// console output; this program turns them into one JUnit report and a summary a person reads,
// with the facts of the system it ran on. Every path it takes or passes on is wide, and what it
// writes is UTF-8 whatever the programs' messages hold.
//   kit_report run SECONDS LOG EXIT [--gtest-xml XML] PROGRAM [ARGS...]
//       runs the program with its output into LOG, in a job of its own so that it and whatever
//       it started end when it ends or after SECONDS; writes its exit code and its time into
//       EXIT. With --gtest-xml, GoogleTest's report lands in XML: GoogleTest opens it by a
//       narrow path, so it is given one the code page holds and the file is moved afterwards
//   kit_report plain NAME EXIT LOG XML   for a program without GoogleTest, run as above: one
//                                        case, passed when it exited with 0, its output the
//                                        failure's message
//   kit_report progress KIT_DIR RESULTS_DIR NAME...
//       rewrites KIT_DIR\validation-summary.txt from the programs that have ended so far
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

#include "support/handles.h"

namespace {

std::string Utf8(const std::wstring& w) {
  if (w.empty()) return std::string();
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n, '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(n, L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at s[i], 0 when none starts there.
size_t Utf8Sequence(const std::string& s, size_t i) {
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t n;
  unsigned long code, least;
  if (c >= 0xC2 && c <= 0xDF) n = 2, code = c & 0x1F, least = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, code = c & 0x0F, least = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, code = c & 0x07, least = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char t = s[i + k];
    if ((t & 0xC0) != 0x80) return 0;
    code = (code << 6) | (t & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return n;
}

// Test messages and program output are UTF-8 (GoogleTest's own text, wide strings it printed)
// mixed with the ANSI code page's bytes (narrow paths, system messages). Well-formed UTF-8 stays
// as it is; any other byte is read as a character of the code page, a lead byte with its trail.
std::string AsUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (const size_t n = Utf8Sequence(s, i)) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    const int take = i + 1 < s.size() && ::IsDBCSLeadByte(static_cast<BYTE>(s[i])) ? 2 : 1;
    wchar_t w[2];
    const int got = ::MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, s.data() + i, take, w, 2);
    out += got > 0 ? Utf8(std::wstring(w, got)) : kReplacement;
    i += take;
  }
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
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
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

// UTF-8 with only the characters XML 1.0 allows: controls other than tab, line feed and
// carriage return, U+FFFE and U+FFFF have no form in a document, not even a reference.
std::string XmlChars(const std::string& s) {
  const std::string utf8 = AsUtf8(s);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char c = utf8[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += kReplacement;
    } else if (c == 0xEF && utf8.compare(i, 2, "\xEF\xBF") == 0 && i + 2 < utf8.size() &&
               (utf8[i + 2] == '\xBE' || utf8[i + 2] == '\xBF')) {
      out += kReplacement;
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : XmlChars(s)) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\n': out += "&#x0A;"; break;
      case '\r': break;
      case '\t': out += "&#x09;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string Cdata(const std::string& text) {
  const std::string s = XmlChars(text);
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
  bool pending = false;  // not ended yet, while the kit still runs
  bool haveExit = false;
  long long exitCode = 0;
  double seconds = -1;  // as the runner measured it, from start to end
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

// The runner's EXIT file: the exit code, and on a second line the seconds the program took.
bool ReadExit(const std::wstring& path, long long* code, double* seconds) {
  std::string text;
  if (!ReadFile(path, &text) || text.empty()) return false;
  char* end = nullptr;
  *code = std::strtoll(text.c_str(), &end, 10);
  char* rest = end;
  const double s = std::strtod(rest, &end);
  *seconds = end != rest ? s : -1;
  return true;
}

// With whileRunning, a program without an exit code yet is pending rather than failed.
Program ReadProgram(const std::wstring& results, const std::string& name, bool whileRunning) {
  Program p;
  p.name = name;
  const std::wstring base = results + L"\\" + Wide(name);
  std::string text;
  p.haveExit = ReadExit(base + L".exit", &p.exitCode, &p.seconds);
  if (!p.haveExit && whileRunning) {
    p.pending = true;
    return p;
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
        text += std::string(", ") + Utf8(value);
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
  std::string name = Utf8(tz.TimeZoneKeyName[0] ? tz.TimeZoneKeyName : tz.StandardName);
  const long bias = tz.Bias + (which == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightBias : tz.StandardBias);
  const long ahead = -bias;
  char offset[32];
  std::snprintf(offset, sizeof(offset), "UTC%c%02ld:%02ld", ahead < 0 ? '-' : '+', labs(ahead) / 60, labs(ahead) % 60);
  return (name.empty() ? std::string("(unnamed)") : name) + ", " + offset + " now, daylight saving " +
         (which == TIME_ZONE_ID_DAYLIGHT ? "in effect" : tz.DaylightDate.wMonth ? "not in effect" : "not used");
}

// ---- the module the kit tests

// The symbol-store key of a PE image's CodeView (RSDS) entry: its GUID as 32 upper-case hex
// digits in textual order and its age in hex; empty when the image has none.
std::string BuildId(const std::string& image) {
  auto u16 = [&](size_t at) -> unsigned long {
    return at + 2 <= image.size() ? static_cast<unsigned char>(image[at]) | static_cast<unsigned char>(image[at + 1]) << 8 : 0;
  };
  auto u32 = [&](size_t at) -> unsigned long { return at + 4 <= image.size() ? u16(at) | u16(at + 2) << 16 : 0; };
  const size_t pe = u32(0x3C);
  if (image.compare(0, 2, "MZ") != 0 || pe == 0 || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return std::string();
  const size_t optional = pe + 24;
  const unsigned long magic = u16(optional);
  const size_t directories = optional + (magic == 0x20B ? 112 : 96);
  if ((magic != 0x10B && magic != 0x20B) || u32(directories - 4) <= 6) return std::string();
  const unsigned long debugRva = u32(directories + 6 * 8), debugSize = u32(directories + 6 * 8 + 4);
  // The debug directory's file offset, through the section that holds it.
  const size_t sections = optional + u16(pe + 20);
  size_t debug = 0;
  for (unsigned long i = 0, n = u16(pe + 6); i < n; ++i) {
    const size_t header = sections + i * 40;
    const unsigned long va = u32(header + 12), raw = u32(header + 16), at = u32(header + 20);
    if (debugRva >= va && debugRva < va + raw) debug = at + (debugRva - va);
  }
  for (size_t entry = debug; debug && entry + 28 <= debug + debugSize; entry += 28) {
    if (u32(entry + 12) != 2 || u32(entry + 16) < 24) continue;  // IMAGE_DEBUG_TYPE_CODEVIEW
    const size_t cv = u32(entry + 24);
    if (image.compare(cv, 4, "RSDS") != 0 || cv + 24 > image.size()) continue;
    char text[48];
    std::snprintf(text, sizeof(text), "%08lX%04lX%04lX", u32(cv + 4), u16(cv + 8), u16(cv + 10));
    std::string key = text;
    for (size_t b = 12; b < 20; ++b) {
      std::snprintf(text, sizeof(text), "%02X", static_cast<unsigned char>(image[cv + b]));
      key += text;
    }
    std::snprintf(text, sizeof(text), "%lX", u32(cv + 20));
    return key + text;
  }
  return std::string();
}

std::string FileVersion(const std::wstring& path) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  std::vector<char> data(size);
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (size == 0 || !::GetFileVersionInfoW(path.c_str(), 0, size, data.data()) ||
      !::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof(*fixed))
    return std::string();
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
}

std::string ModuleFacts(const std::wstring& kit) {
  const std::wstring path = kit + L"\\stage\\VexProcessEnv.dll";
  std::string image;
  if (!ReadFile(path, &image)) return "stage\\VexProcessEnv.dll cannot be read";
  const std::string version = FileVersion(path), id = BuildId(image);
  return "VexProcessEnv.dll " + (version.empty() ? std::string("(no version resource)") : version) + ", build id " +
         (id.empty() ? std::string("(none)") : id);
}

// ---- the summary

enum class State { Running, Passed, Failed };

std::string Summary(const std::wstring& kit, const std::vector<Program>& programs, State state) {
  std::ostringstream s;
  const std::string wine = WineVersion();
  size_t ended = 0;
  for (const Program& p : programs) ended += !p.pending;
  s << "VexProcessEnv validation: ";
  if (state == State::Running)
    s << "RUNNING, " << ended << " of " << programs.size() << " programs ended (rewritten as each one ends)\n\n";
  else
    s << (state == State::Passed ? "PASSED" : "FAILED") << "\n\n";
  s << "Module:            " << ModuleFacts(kit) << "\n";
  s << "Kit folder:        " << Utf8(kit) << "\n";
  s << "Windows version:   " << WindowsVersion() << "\n";
  s << "Wine:              " << (wine.empty() ? std::string("no") : "yes, Wine " + wine + " (not a real Windows)") << "\n";
  s << "WOW64:             " << Wow64() << "\n";
  s << "ANSI code page:    " << ::GetACP() << " (OEM " << ::GetOEMCP() << ")\n";
  s << "Time zone:         " << TimeZone() << "\n\n";
  char line[256];
  std::snprintf(line, sizeof(line), "%-12s %7s %7s %8s %6s %8s\n", "program", "passed", "failed", "skipped", "exit", "seconds");
  s << line;
  int passedAll = 0, failedAll = 0, skippedAll = 0;
  for (const Program& p : programs) {
    if (p.pending) {
      std::snprintf(line, sizeof(line), "%-12s %s\n", p.name.c_str(), "  (not ended yet)");
      s << line;
      continue;
    }
    char seconds[32] = "?";
    if (p.seconds >= 0) std::snprintf(seconds, sizeof(seconds), "%.1f", p.seconds);
    std::snprintf(line, sizeof(line), "%-12s %7d %7d %8d %6s %8s\n", p.name.c_str(), p.Count(Case::Passed),
                  p.Count(Case::Failed), p.Count(Case::Skipped), ExitText(p).c_str(), seconds);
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
  return XmlChars(s.str());  // what the report can hold, a text file can too
}

// Replaced whole, so a reader never meets half of one.
bool WriteWhole(const std::wstring& path, const std::string& text) {
  const std::wstring next = path + L".new";
  return WriteFile(next, text) && ::MoveFileExW(next.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

// ---- running a program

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

// True when the ANSI code page holds the text exactly: GoogleTest takes its arguments through
// the narrow command line, where any other character becomes '?' or a look-alike.
bool AnsiHolds(const std::wstring& text) {
  if (::GetACP() == CP_UTF8) return true;
  BOOL lost = FALSE;
  return ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text.c_str(), -1, nullptr, 0, nullptr, &lost) > 0 && !lost;
}

std::wstring ShortForm(const std::wstring& path) {
  wchar_t out[MAX_PATH * 2];
  const DWORD n = ::GetShortPathNameW(path.c_str(), out, MAX_PATH * 2);
  return n > 0 && n < MAX_PATH * 2 ? std::wstring(out, n) : std::wstring();
}

std::wstring Variable(const wchar_t* name) {
  wchar_t value[MAX_PATH * 2];
  const DWORD n = ::GetEnvironmentVariableW(name, value, MAX_PATH * 2);
  return n > 0 && n < MAX_PATH * 2 ? std::wstring(value, n) : std::wstring();
}

// Where GoogleTest writes its report for `wanted`: that path when the code page holds it or its
// folder's short form; else a folder of its own under the first temporary place the code page
// holds, emptied into `wanted` afterwards (`scratch` names it then).
std::wstring NarrowSafeXml(const std::wstring& wanted, std::wstring* scratch) {
  scratch->clear();
  if (AnsiHolds(wanted)) return wanted;
  const size_t slash = wanted.find_last_of(L'\\');
  const std::wstring folder = slash == std::wstring::npos ? L"." : wanted.substr(0, slash);
  const std::wstring file = wanted.substr(slash + 1);
  const std::wstring shortFolder = ShortForm(folder);
  if (!shortFolder.empty() && AnsiHolds(shortFolder + L"\\" + file)) return shortFolder + L"\\" + file;
  wchar_t temp[MAX_PATH + 1] = {};
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring system = Variable(L"SystemRoot");
  const std::wstring places[] = {n ? std::wstring(temp, n) : L"", Variable(L"PUBLIC"), Variable(L"ProgramData"),
                                 system.empty() ? L"" : system + L"\\Temp"};
  const std::wstring own = L"vex-kit-" + std::to_wstring(::GetCurrentProcessId());
  for (std::wstring place : places) {
    while (!place.empty() && place.back() == L'\\') place.pop_back();
    if (place.empty()) continue;
    for (const std::wstring& form : {place, ShortForm(place)}) {
      if (form.empty() || !AnsiHolds(form + L"\\" + own + L"\\" + file)) continue;
      const std::wstring dir = form + L"\\" + own;
      if (!::CreateDirectoryW(dir.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) continue;
      *scratch = dir;
      return dir + L"\\" + file;
    }
  }
  return wanted;  // GoogleTest will fail to open it; the report says the program left no results
}

int Run(int argc, wchar_t** argv) {
  if (argc < 6) return 2;
  const DWORD seconds = static_cast<DWORD>(_wtoi(argv[2]));
  const std::wstring logPath = argv[3], exitPath = argv[4];
  int first = 5;
  std::wstring xml, xmlGiven, scratch;
  if (std::wcscmp(argv[first], L"--gtest-xml") == 0) {
    if (argc < 8) return 2;
    xml = argv[first + 1];
    first += 2;
    ::DeleteFileW(xml.c_str());  // a report left by an earlier run is not this one's
    xmlGiven = NarrowSafeXml(xml, &scratch);
  }
  std::wstring command;
  for (int i = first; i < argc; ++i) command += (i > first ? L" " : L"") + Quote(argv[i]);
  if (!xml.empty()) command += L" " + Quote(L"--gtest_output=xml:" + xmlGiven);

  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  FileHandle log(::CreateFileW(logPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Whatever the program left running ends with the job, when the job's handle closes.
  UniqueHandle<NullHandleTraits> job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = log.get();
  si.hStdError = log.get();
  PROCESS_INFORMATION pi{};
  DWORD code = 0;
  std::string note;
  const ULONGLONG started = ::GetTickCount64();
  if (!log) {
    code = 1;
    note = "kit_report: cannot write the program's output file\n";
  } else if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    code = 1;
    note = "kit_report: the program did not start (error " + std::to_string(::GetLastError()) + ")\n";
  } else {
    ProcessHandle process(pi.hProcess);
    ThreadHandle thread(pi.hThread);
    if (job) ::AssignProcessToJobObject(job.get(), process.get());
    ::ResumeThread(thread.get());
    if (::WaitForSingleObject(process.get(), seconds * 1000) == WAIT_TIMEOUT) {
      note = "kit_report: ended after " + std::to_string(seconds) + " s without finishing\n";
      if (job) ::TerminateJobObject(job.get(), kTimedOut);
      ::TerminateProcess(process.get(), kTimedOut);
      ::WaitForSingleObject(process.get(), 10000);
    }
    ::GetExitCodeProcess(process.get(), &code);
  }
  const double took = (::GetTickCount64() - started) / 1000.0;
  job.reset();
  if (!scratch.empty()) {
    if (::GetFileAttributesW(xmlGiven.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !::MoveFileExW(xmlGiven.c_str(), xml.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
      note += "kit_report: cannot move GoogleTest's report from " + Utf8(xmlGiven) + " (error " +
              std::to_string(::GetLastError()) + ")\n";
    ::DeleteFileW(xmlGiven.c_str());
    ::RemoveDirectoryW(scratch.c_str());
  }
  if (log) {
    DWORD written = 0;
    if (!note.empty()) {
      ::SetFilePointer(log.get(), 0, nullptr, FILE_END);
      ::WriteFile(log.get(), note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
    }
    log.reset();
  }
  std::fputs(note.c_str(), stderr);
  char tookText[32];
  std::snprintf(tookText, sizeof(tookText), "%.3f", took);
  WriteFile(exitPath, std::to_string(static_cast<long>(code)) + "\r\n" + tookText + "\r\n");
  return 0;
}

int Plain(int argc, wchar_t** argv) {
  if (argc != 6) return 2;
  const std::string name = Utf8(argv[2]);
  long long code = -1;
  double seconds = -1;
  if (!ReadExit(argv[3], &code, &seconds)) code = -1;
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

std::vector<Program> ReadPrograms(int argc, wchar_t** argv, bool whileRunning) {
  std::vector<Program> programs;
  for (int i = 4; i < argc; ++i) programs.push_back(ReadProgram(argv[3], Utf8(argv[i]), whileRunning));
  return programs;
}

int Progress(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  const std::wstring kit = argv[2];
  return WriteWhole(kit + L"\\validation-summary.txt", Summary(kit, ReadPrograms(argc, argv, true), State::Running)) ? 0 : 1;
}

// The summary on the console in its own characters; into a file or a pipe as UTF-8.
void Print(const std::string& text) {
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0, written = 0;
  if (::GetConsoleMode(out, &mode)) {
    const std::wstring wide = Wide(text);
    ::WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

int Merge(int argc, wchar_t** argv) {
  if (argc < 5) return 2;
  const std::wstring kit = argv[2];
  const std::vector<Program> programs = ReadPrograms(argc, argv, false);
  bool passed = true;
  for (const Program& p : programs) passed = passed && p.Count(Case::Failed) == 0;
  const std::string summary = Summary(kit, programs, passed ? State::Passed : State::Failed);
  const bool written = WriteWhole(kit + L"\\validation-report.xml", Report(programs)) &&
                       WriteWhole(kit + L"\\validation-summary.txt", summary);
  Print(summary);
  if (!written) std::fprintf(stderr, "kit_report: cannot write the report into the kit's folder\n");
  return passed && written ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"run") == 0) return Run(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"plain") == 0) return Plain(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"progress") == 0) return Progress(argc, argv);
  if (argc >= 2 && std::wcscmp(argv[1], L"merge") == 0) return Merge(argc, argv);
  std::fprintf(stderr, "usage: kit_report run SECONDS LOG EXIT [--gtest-xml XML] PROGRAM [ARGS...] |\n"
               "       plain NAME EXIT LOG XML | progress KIT_DIR RESULTS_DIR NAME... | merge KIT_DIR RESULTS_DIR NAME...\n");
  return 2;
}
