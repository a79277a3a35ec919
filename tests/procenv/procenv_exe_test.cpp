// The staged procenv.exe against the staged module, as an analyst runs it.
#include <gtest/gtest.h>
#include <windows.h>

#include <tlhelp32.h>

#include <json/json.h>

#include <memory>
#include <regex>
#include <string>

#include "common/platform.h"
#include "common/stage_paths.h"
#include "support/handles.h"

namespace {

struct Outcome {
  DWORD code = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

std::wstring TempFolder() {
  wchar_t buf[MAX_PATH];
  GetTempPathW(MAX_PATH, buf);
  return std::wstring(buf) + L"procenv-test-" + std::to_wstring(GetCurrentProcessId());
}

std::string ReadAll(const std::wstring& path) {
  FileHandle f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr));
  std::string data;
  if (!f) return data;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f.get(), buf, sizeof buf, &got, nullptr) && got > 0) data.append(buf, got);
  return data;
}

// A pipe end is a FileHandle too: INVALID_HANDLE_VALUE is never a pipe.
FileHandle Inheritable(const std::wstring& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return FileHandle(CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &sa, write ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr));
}

// A procenv run in progress; its output goes to files that can be read while it runs.
struct Running {
  ProcessHandle process;
  std::wstring base;
  std::string Output() const { return ReadAll(base + L".out"); }
};

// Starts procenv with `input` as its standard input and its output into run.base's files.
void Launch(Running& run, const std::wstring& exe, const std::wstring& args, HANDLE input) {
  FileHandle out = Inheritable(run.base + L".out", true);
  FileHandle err = Inheritable(run.base + L".err", true);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = input;
  si.hStdOutput = out.get();
  si.hStdError = err.get();
  std::wstring cmd = L"\"" + exe + L"\" " + args;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    ADD_FAILURE() << "cannot start procenv: " << GetLastError();
    return;
  }
  run.process.reset(pi.hProcess);
  ThreadHandle thread(pi.hThread);
}

Running StartProcenv(const std::wstring& exe, const std::wstring& args, const std::string& input = "") {
  static int serial = 0;
  Running run;
  run.base = TempFolder() + L"\\run" + std::to_wstring(++serial);
  const std::wstring& base = run.base;
  {
    FileHandle in(CreateFileW((base + L".in").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (!input.empty()) WriteFile(in.get(), input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  }
  FileHandle in = Inheritable(base + L".in", false);
  Launch(run, exe, args, in.get());
  return run;
}

Outcome Finish(Running& run) {
  Outcome r;
  if (!run.process) return r;
  if (WaitForSingleObject(run.process.get(), 60000) != WAIT_OBJECT_0) {
    TerminateProcess(run.process.get(), 99);
    ADD_FAILURE() << "procenv did not finish within 60 s";
  }
  GetExitCodeProcess(run.process.get(), &r.code);
  run.process.reset();
  r.out = ReadAll(run.base + L".out");
  r.err = ReadAll(run.base + L".err");
  return r;
}

// Runs procenv with the arguments; standard input from `input`, output into files.
Outcome Procenv(const std::wstring& exe, const std::wstring& args, const std::string& input = "") {
  Running run = StartProcenv(exe, args, input);
  return Finish(run);
}

// procenv reading its standard input from a pipe this test writes to as it goes.
struct Piped {
  Running run;
  FileHandle input;
  void Send(const std::string& line) {
    DWORD written = 0;
    WriteFile(input.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
  // Waits until the output holds `count` "procenv: end" lines.
  std::string AwaitAnswers(size_t count) {
    const ULONGLONG deadline = GetTickCount64() + 30000;
    for (;;) {
      const std::string out = run.Output();
      size_t n = 0;
      for (size_t at = out.find("procenv: end "); at != std::string::npos; at = out.find("procenv: end ", at + 1)) ++n;
      if (n >= count || GetTickCount64() >= deadline) return out;
      Sleep(20);
    }
  }
};

Piped StartPipedShell(const std::wstring& exe) {
  static int serial = 0;
  Piped p;
  p.run.base = TempFolder() + L"\\piped" + std::to_wstring(++serial);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read = nullptr, write = nullptr;
  if (!CreatePipe(&read, &write, &sa, 0)) return p;
  FileHandle readEnd(read);
  p.input.reset(write);
  SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
  Launch(p.run, exe, L"shell", readEnd.get());
  return p;
}

Json::Value ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(b.newCharReader());
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text;
  return v;
}

// A child of this process that lives until End(): cmd.exe waiting on a pipe for input.
class WaitingChild {
 public:
  WaitingChild() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &sa, 0)) return;
    readEnd_.reset(read);
    writeEnd_.reset(write);
    SetHandleInformation(write, HANDLE_FLAG_INHERIT, 0);
    FileHandle nul(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = read;
    si.hStdOutput = nul.get();
    si.hStdError = nul.get();
    std::wstring cmd = L"\"" + SystemFolder() + L"\\cmd.exe\" /q";
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
      process_.reset(pi.hProcess);
      ThreadHandle thread(pi.hThread);
      pid_ = pi.dwProcessId;
    }
    readEnd_.reset();  // the child has its own copy
  }
  ~WaitingChild() { End(); }
  void End() {
    writeEnd_.reset();  // end of input: cmd leaves
    if (process_ && WaitForSingleObject(process_.get(), 5000) != WAIT_OBJECT_0) TerminateProcess(process_.get(), 1);
    process_.reset();
  }
  DWORD pid() const { return pid_; }
  // Under Wine a process that is still starting has no image path yet (and a placeholder
  // creation time); wait until it has one.
  bool WaitStarted() const {
    for (int i = 0; i < 200 && process_; ++i) {
      wchar_t path[MAX_PATH];
      DWORD n = MAX_PATH;
      if (QueryFullProcessImageNameW(process_.get(), 0, path, &n)) return true;
      Sleep(10);
    }
    return false;
  }

 private:
  FileHandle readEnd_, writeEnd_;
  ProcessHandle process_;
  DWORD pid_ = 0;
};

uint64_t OwnCreationTime() {
  FILETIME c{}, e{}, k{}, u{};
  GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
  return (uint64_t{c.dwHighDateTime} << 32) | c.dwLowDateTime;
}

std::string LocalText(uint64_t fileTime) {
  FILETIME utc{static_cast<DWORD>(fileTime), static_cast<DWORD>(fileTime >> 32)}, local{};
  SYSTEMTIME st{};
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, &st);
  char buf[32];
  snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
           st.wSecond);
  return buf;
}

DWORD OwnParentId() {
  SnapshotHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W pe{};
  pe.dwSize = sizeof pe;
  for (BOOL ok = Process32FirstW(snap.get(), &pe); ok; ok = Process32NextW(snap.get(), &pe))
    if (pe.th32ProcessID == GetCurrentProcessId()) return pe.th32ParentProcessID;
  return 0;
}

class ProcenvExe : public testing::Test {
 protected:
  static void SetUpTestSuite() { CreateDirectoryW(TempFolder().c_str(), nullptr); }
  static void TearDownTestSuite() {
    // The folders the tests laid out, and the captured output.
    WIN32_FIND_DATAW fd;
    const std::wstring dir = TempFolder();
    FindHandle find(FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (find) {
      do {
        std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          const std::wstring sub = dir + L"\\" + name;
          WIN32_FIND_DATAW f2;
          FindHandle inner(FindFirstFileW((sub + L"\\*").c_str(), &f2));
          if (inner) {
            do DeleteFileW((sub + L"\\" + f2.cFileName).c_str());
            while (FindNextFileW(inner.get(), &f2));
          }
          inner.reset();
          RemoveDirectoryW(sub.c_str());
        } else {
          DeleteFileW((dir + L"\\" + name).c_str());
        }
      } while (FindNextFileW(find.get(), &fd));
    }
    find.reset();
    RemoveDirectoryW(dir.c_str());
  }

  void SetUp() override {
    ASSERT_FALSE(StageDir().empty()) << "no staged folder (stage\\VexProcessEnv.dll) above this program and no VEX_STAGE_DIR";
    exe_ = StagePath(L"procenv.exe");
  }

  // A folder with procenv, the module and the chosen stand-ins from the staged folder.
  std::wstring LayOut(const std::wstring& name, const std::vector<std::wstring>& siblings) {
    const std::wstring dir = TempFolder() + L"\\" + name;
    CreateDirectoryW(dir.c_str(), nullptr);
    std::vector<std::wstring> files = siblings;
    files.push_back(L"procenv.exe");
    files.push_back(L"VexProcessEnv.dll");
    for (const auto& f : files)
      EXPECT_TRUE(CopyFileW(StagePath(f).c_str(), (dir + L"\\" + f).c_str(), FALSE)) << "cannot copy stand-in";
    return dir + L"\\procenv.exe";
  }

  std::wstring exe_;
  const DWORD self_ = GetCurrentProcessId();
  const std::string selfText_ = std::to_string(GetCurrentProcessId());
};

TEST_F(ProcenvExe, ChainOfThisProcessIsTheModulesJson) {
  Outcome r = Procenv(exe_, L"chain " + std::to_wstring(self_));
  ASSERT_EQ(r.code, 0u) << r.err;
  // The first object is this process, and every object carries the thirteen members.
  EXPECT_EQ(r.out.rfind("[\n   {\n", 0), 0u) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\"ProcessId\" : (\\d+)")));
  EXPECT_EQ(m[1].str(), selfText_);
  EXPECT_NE(r.out.find("test_procenv.exe"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "]\n");
}

TEST_F(ProcenvExe, ListAndDetailDescribeThisProcess) {
  Outcome list = Procenv(exe_, L"list " + std::to_wstring(self_));
  ASSERT_EQ(list.code, 0u) << list.err;
  EXPECT_EQ(list.out.rfind("#  ", 0), 0u) << list.out;
  EXPECT_TRUE(std::regex_search(list.out, std::regex("\n0 +" + selfText_ + " +\\d+ .*test_procenv\\.exe")))
      << list.out;

  Outcome detail = Procenv(exe_, L"detail " + std::to_wstring(self_));
  ASSERT_EQ(detail.code, 0u) << detail.err;
  EXPECT_TRUE(std::regex_search(detail.out, std::regex("(^|\n)ProcessId +" + selfText_ + "\n"))) << detail.out;
  EXPECT_TRUE(std::regex_search(detail.out, std::regex("\nProcessPath +.*test_procenv\\.exe\n"))) << detail.out;
  EXPECT_TRUE(std::regex_search(detail.out, std::regex("\nProcessHash +[0-9a-f]{32}\n"))) << detail.out;
  EXPECT_TRUE(std::regex_search(detail.out, std::regex("\nProcessCreationTime +\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\n")))
      << detail.out;
}

TEST_F(ProcenvExe, EveryCommandAnswersAsJsonWithTheModulesFieldNames) {
  const std::string uid = std::to_string(OwnCreationTime() ^ self_);
  const std::wstring pid = std::to_wstring(self_);
  struct Case {
    std::wstring args;
    bool lines;  // JSON Lines rather than one document
  };
  const Case cases[] = {
      {L"chain " + pid + L" --json", false},
      {L"list " + pid + L" --json", false},
      {L"detail " + pid + L" --json", false},
      {L"uid " + pid + L" --json", false},
      {L"find " + pid + L" " + std::to_wstring(OwnParentId()) + L" --json", false},
      {L"tree --json", true},
      {L"--version --json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args.begin(), c.args.end()));
    Outcome r = Procenv(exe_, c.args);
    ASSERT_EQ(r.code, 0u) << r.err;
    std::vector<Json::Value> docs;
    if (c.lines) {
      size_t pos = 0;
      while (pos < r.out.size()) {
        const size_t nl = r.out.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        docs.push_back(ParseJson(r.out.substr(pos, nl - pos)));
        pos = nl + 1;
      }
    } else {
      docs.push_back(ParseJson(r.out));
    }
    ASSERT_FALSE(docs.empty());
    // This process, wherever the answer names processes: the same key in the module's form.
    bool found = false;
    for (const auto& d : docs) {
      const Json::Value& first = d.isArray() ? d[0] : d;
      if (first.isMember("ProcessId") && first["ProcessId"].asUInt() == self_) {
        found = true;
        EXPECT_EQ(first["ProcessUid"].asString(), uid);
      }
      if (first.isMember("ProcenvVersion")) {
        found = true;
        EXPECT_EQ(first["ProcenvVersion"].asString(), first["ModuleVersion"].asString()) << "one version of the build";
        EXPECT_TRUE(std::regex_match(first["ModuleVersion"].asString(), std::regex("\\d+\\.\\d+\\.\\d+(\\.\\d+)?")));
      }
    }
    EXPECT_TRUE(found) << r.out;
  }
  Outcome text = Procenv(exe_, L"--version");
  EXPECT_EQ(text.code, 0u);
  EXPECT_TRUE(std::regex_search(text.out, std::regex("^procenv \\d+\\.\\d+\\.\\d+\\nVexProcessEnv\\.dll \\d+\\.\\d+\\.\\d+  .*VexProcessEnv\\.dll\\n$")))
      << text.out;
}

TEST_F(ProcenvExe, AnExitedChildIsMarkedWithItsExitTimeAndReachedByKey) {
  Piped shell = StartPipedShell(exe_);
  size_t answers = 0;
  shell.Send("uid " + selfText_ + "\n");
  shell.AwaitAnswers(++answers);  // the module has started
  // The stand-in monitor reports only what changes after its first look at the system, so a
  // child started at once may go unreported; another one then follows.
  std::unique_ptr<WaitingChild> kid;
  std::string out, uid;
  for (int attempt = 0; attempt < 3 && uid.empty(); ++attempt) {
    kid = std::make_unique<WaitingChild>();
    ASSERT_NE(kid->pid(), 0u);
    ASSERT_TRUE(kid->WaitStarted());
    shell.Send("find " + std::to_string(kid->pid()) + " " + selfText_ + " --wait 3 --json\n");
    out = shell.AwaitAnswers(++answers);
    std::smatch key;
    if (std::regex_search(out, key, std::regex("\\{\"ProcessId\":" + std::to_string(kid->pid()) + ",\"ProcessUid\":\"(-?\\d+)\"")))
      uid = key[1].str();
  }
  ASSERT_FALSE(uid.empty()) << out;
  WaitingChild& child = *kid;
  const std::string pid = std::to_string(child.pid());
  child.End();
  // The monitor reports the exit a moment later: ask until the record is no longer live.
  Json::Value detail;
  const ULONGLONG deadline = GetTickCount64() + 20000;
  do {
    shell.Send("detail --uid " + uid + " --json\n");
    out = shell.AwaitAnswers(++answers);
    const size_t end = out.rfind("procenv: end ");
    const size_t start = out.rfind("{", end);
    ASSERT_NE(start, std::string::npos) << out;
    detail = ParseJson(out.substr(start, out.find('\n', start) - start));
  } while (detail["IsLive"].asBool() && GetTickCount64() < deadline);
  ASSERT_FALSE(detail["IsLive"].asBool()) << out;
  EXPECT_TRUE(std::regex_match(detail["ExitTime"].asString(), std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d")))
      << out;
  const std::string exitTime = detail["ExitTime"].asString();
  EXPECT_GE(exitTime, detail["ProcessCreationTime"].asString());
  // By id, the answer says where the record is; the list of this process's chain is unaffected,
  // and the child's own list by key marks it exited.
  shell.Send("detail " + pid + "\nlist --uid " + uid + "\nexit\n");
  Outcome r = Finish(shell.run);
  EXPECT_EQ(r.code, 1u) << "detail by id of an exited process fails: " << r.err;
  EXPECT_NE(r.err.find("it keeps an exited process " + pid + " (key "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exited " + exitTime + "): ask with --uid "), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n0 +" + pid + " +\\d+ +" + selfText_ + " +\\d+  " + exitTime + "  ")))
      << r.out;
}

TEST_F(ProcenvExe, KeysFromUidAndFindAgreeWithTheCreationTime) {
  const uint64_t expected = OwnCreationTime() ^ self_;
  Outcome uid = Procenv(exe_, L"uid " + std::to_wstring(self_));
  ASSERT_EQ(uid.code, 0u) << uid.err;
  EXPECT_EQ(uid.out, std::to_string(expected) + "\n");
  Outcome find = Procenv(exe_, L"find " + std::to_wstring(self_) + L" " + std::to_wstring(OwnParentId()));
  ASSERT_EQ(find.code, 0u) << find.err;
  EXPECT_EQ(find.out, std::to_string(expected) + "\n");
  Outcome byUid = Procenv(exe_, L"detail --uid " + std::to_wstring(expected));
  ASSERT_EQ(byUid.code, 0u) << byUid.err;
  EXPECT_TRUE(std::regex_search(byUid.out, std::regex("(^|\n)ProcessId +" + selfText_ + "\n")));
}

TEST_F(ProcenvExe, DetailAtTimeFindsTheHolderOnlyFromItsCreationOn) {
  const uint64_t created = OwnCreationTime();
  const uint64_t second = 10000000;
  struct Case {
    std::wstring at;
    DWORD code;
  };
  const std::string after = LocalText(created + 2 * second);
  const std::string before = LocalText(created - 3600 * second);
  const Case cases[] = {
      {std::to_wstring(created + 1), 0},
      {std::to_wstring(created - 1), 1},  // nothing held this id just before: the module knew no earlier holder
      {L"\"" + std::wstring(after.begin(), after.end()) + L"\"", 0},
      {std::wstring(before.begin(), before.end()), 1},  // unquoted: date and clock as two arguments
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.at.begin(), c.at.end()));
    Outcome r = Procenv(exe_, L"detail " + std::to_wstring(self_) + L" --at " + c.at);
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    if (c.code == 0) {
      EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)ProcessId +" + selfText_ + "\n")));
    }
    if (c.code == 1) {
      EXPECT_NE(r.err.find("a process that held id " + selfText_), std::string::npos) << r.err;
    }
  }
}

TEST_F(ProcenvExe, FailuresHaveTheirExitCodesAndSayWhy) {
  struct Case {
    std::wstring args;
    DWORD code;
    const char* says;
  };
  const Case cases[] = {
      {L"chain 4294967280", 1, "the module does not track a live process 4294967280"},
      {L"detail --uid 1", 1, "does not track process key 1"},
      {L"chain", 2, "procenv chain: expected one process id"},
      {L"teleport 5", 2, "unknown command \"teleport\""},
      {L"--module Z:\\no\\such\\VexProcessEnv.dll uid 4", 3, "does not exist"},
      {L"--module \"" + SystemFolder() + L"\\kernel32.dll\" uid 4", 3, "has no DllGetInterface export"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.args.begin(), c.args.end()));
    Outcome r = Procenv(exe_, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(ProcenvExe, WithoutTheMonitorItAnswersFromTheEnumerationAndSaysSo) {
  const std::wstring exe = LayOut(L"no-monitor", {L"CertProbe.dll", L"outbox.dll", L"Taskrun.dll"});
  Outcome r = Procenv(exe, L"list " + std::to_wstring(self_));
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n0 +" + selfText_ + " +\\d+ .*test_procenv\\.exe"))) << r.out;
  EXPECT_NE(r.err.find("warning: the module did not start its event intake: Init returned 0x80004005; answers come "
                       "from its start-up enumeration only"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("actwatch.dll (action monitor) is missing from"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Init fails"), std::string::npos) << r.err;
  // Watching needs the monitor's events.
  Outcome watch = Procenv(exe, L"watch 1");
  EXPECT_EQ(watch.code, 4u) << watch.err;
  EXPECT_NE(watch.err.find("without its action monitor"), std::string::npos) << watch.err;
  EXPECT_EQ(watch.out, "");
}

TEST_F(ProcenvExe, AMissingOptionalSiblingIsANoteAndTheAnswerStillComes) {
  const std::wstring exe = LayOut(L"no-certprobe", {L"actwatch.dll", L"outbox.dll", L"Taskrun.dll"});
  Outcome r = Procenv(exe, L"uid " + std::to_wstring(self_));
  EXPECT_EQ(r.code, 0u) << r.err;
  EXPECT_EQ(r.out, std::to_string(OwnCreationTime() ^ self_) + "\n");
  EXPECT_NE(r.err.find("note: CertProbe.dll (signature service) is missing from"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("signer name stays empty"), std::string::npos) << r.err;
}

TEST_F(ProcenvExe, TreeShowsAChildUnderThisProcess) {
  WaitingChild child;
  ASSERT_NE(child.pid(), 0u);
  ASSERT_TRUE(child.WaitStarted());
  Outcome r = Procenv(exe_, L"tree");
  ASSERT_EQ(r.code, 0u) << r.err;
  std::smatch own, kid;
  ASSERT_TRUE(std::regex_search(r.out, own, std::regex("\n *" + selfText_ + " +\\d+  ( *(\\\\_ )?)[^\n]*test_procenv\\.exe\n")))
      << r.out;
  // The child follows, one level deeper (procenv itself, also a child, may come first).
  const std::string after = r.out.substr(static_cast<size_t>(own.position(0) + own.length(0)));
  ASSERT_TRUE(std::regex_search(after, kid, std::regex("(?:^|\n) *" + std::to_string(child.pid()) + " +\\d+  ( *\\\\_ )[^\n]*cmd\\.exe\n")))
      << r.out;
  EXPECT_GT(kid[1].length(), own[1].length()) << r.out;
}

TEST_F(ProcenvExe, WatchReportsAProcessStartedWhileItRuns) {
  Running watch = StartProcenv(exe_, L"watch 5");
  const ULONGLONG deadline = GetTickCount64() + 20000;
  while (watch.Output().find("watching processes") == std::string::npos && GetTickCount64() < deadline)
    Sleep(20);
  ASSERT_NE(watch.Output().find("watching processes start and exit for 5 s"), std::string::npos) << watch.Output();
  // The stand-in monitor reports only what changes after its first look at the system, so a
  // child started at once may go unreported; another one then follows.
  std::string reported;
  for (int attempt = 0; attempt < 3 && reported.empty(); ++attempt) {
    WaitingChild child;
    ASSERT_NE(child.pid(), 0u);
    const std::string line = "new process " + std::to_string(child.pid()) + "  ";
    const ULONGLONG until = GetTickCount64() + 1500;
    for (;;) {
      const std::string out = watch.Output();
      const size_t at = out.find(line);
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        const size_t end = out.find('\n', at);
        if (out.substr(at, end - at).find("not reported") == std::string::npos) reported = std::to_string(child.pid());
        break;
      }
      if (GetTickCount64() >= until) break;
      Sleep(20);
    }
  }
  Outcome r = Finish(watch);
  ASSERT_EQ(r.code, 0u) << r.err;
  ASSERT_FALSE(reported.empty()) << r.out;
  // The new process is printed once, dated, with its chain: itself under this process. Under
  // Wine its path may be empty (the monitor can look at it before Wine has finished starting
  // it); Windows names the image from the moment the process exists. It ended when its
  // WaitingChild went, within the watch: that is printed too.
  const std::string head = "new process " + reported + "  ";
  EXPECT_EQ(r.out.find(head, r.out.find(head) + 1), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  " + head))) << r.out;
  const std::string path = RunningOnWine() ? "(  .*)?" : "  .*\\\\cmd\\.exe.*";
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n +" + reported + " +\\d+ +" + selfText_ + path + "\n +" + selfText_ + " +\\d+ ",
                                                  std::regex::icase)))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d  exited process " + reported + "  ")))
      << r.out;
}

TEST_F(ProcenvExe, ShellAnswersLineByLineUntilExit) {
  // Saved with a byte-order mark, as editors on Windows do.
  const std::string input = "\xEF\xBB\xBFuid " + selfText_ + "\nchain 4294967280\n\ndetail " + selfText_ + "\nexit\nuid 4\n";
  Outcome r = Procenv(exe_, L"shell", input);
  EXPECT_EQ(r.code, 1u) << "one command failed: " << r.err;
  EXPECT_NE(r.err.find("procenv: 1 of 3 commands failed"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("procenv> "), std::string::npos) << "no prompt for a file";
  const std::string uid = std::to_string(OwnCreationTime() ^ self_);
  EXPECT_EQ(r.out.rfind(uid + "\nprocenv: end 0\nprocenv: end 1\nProcessId", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 15), "procenv: end 0\n") << "nothing after exit";
  EXPECT_NE(r.err.find("does not track a live process 4294967280"), std::string::npos);
}

}  // namespace
