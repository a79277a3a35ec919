#include "probes/process_attributes.h"

#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cwctype>
#include <map>
#include <string>

#include "common/platform.h"
#include "common/process_figures.h"
#include "common/scripted_seam.h"
#include "support/handles.h"
#include "support/system_seam.h"
#include "support/time_text.h"
#include "support/filetime.h"

namespace {

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

using vex::ToU64;

// An id that names no process. An ended child is no good here: this system keeps it
// openable while its parent lives.
uint32_t VanishedProcessId() {
  for (uint32_t pid = 0x7F000; pid < 0x80000; pid += 4) {
    if (!OpenProcessForQuery(pid)) return pid;
  }
  return 0xFFFFFFF0u;
}

// The creation time of the longest-running process that can be opened.
bool OldestProcess(uint32_t& pid, uint64_t& creation) {
  DWORD ids[2000], bytes = 0;
  if (!::EnumProcesses(ids, sizeof(ids), &bytes)) return false;
  bool found = false;
  for (DWORD i = 0; i < bytes / 4; ++i) {
    ProcessHandle h = OpenProcessForQuery(ids[i]);
    FILETIME c{}, e{}, k{}, u{};
    if (!h || !::GetProcessTimes(h.get(), &c, &e, &k, &u) || ToU64(c) == 0) continue;
    if (!found || ToU64(c) < creation) {
      found = true;
      pid = ids[i];
      creation = ToU64(c);
    }
  }
  return found;
}

// A suspended 32-bit child started from the system folder.
class Child {
 public:
  Child() {
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    wchar_t command[] = L"cmd.exe /c exit";
    started_ = ::CreateProcessW((SystemFolder() + L"\\cmd.exe").c_str(), command, nullptr, nullptr, FALSE,
                                CREATE_SUSPENDED | DETACHED_PROCESS, nullptr, nullptr, &si, &pi_) != FALSE;
  }
  // The image it runs: the 32-bit one, from SysWOW64 under WOW64, else from the system folder.
  static std::wstring Image() { return Lower(SystemFolder32() + L"\\cmd.exe"); }
  ~Child() { End(); }
  bool Started() const { return started_; }
  DWORD Id() const { return pi_.dwProcessId; }
  HANDLE Handle() const { return pi_.hProcess; }
  // Ends the child and lets go of it, so that its id no longer names a process.
  void End() {
    if (!started_) return;
    ::TerminateProcess(pi_.hProcess, 0);
    ::WaitForSingleObject(pi_.hProcess, 5000);
    ::CloseHandle(pi_.hThread);
    ::CloseHandle(pi_.hProcess);
    started_ = false;
  }

 private:
  PROCESS_INFORMATION pi_{};
  bool started_ = false;
};

TEST(ProcessImagePath, SpecialIdsAnswerWithoutAProcess) {
  // Every call to the system refused: these answers must not need one.
  struct RefuseAll {
    vex::ImageCallCheck previous = vex::SetImageCallCheck([](vex::ImageCall) { return false; });
    ~RefuseAll() { vex::SetImageCallCheck(previous); }
  } refuseAll;
  struct Case {
    uint32_t pid;
    bool result;
    const wchar_t* text;
  };
  const Case cases[] = {
      {0, true, L"System Idle Process"},
      {4, true, L"System"},
      {8, true, L"System"},
      {0xFFFFFFFFu, false, L"unchanged"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    std::wstring text = L"unchanged";
    EXPECT_EQ(ZuGetProcessImagePath(c.pid, text), c.result);
    EXPECT_EQ(text, c.text);
  }
}

TEST(ProcessImagePath, RealChildBothRoutesAndAVanishedId) {
  Child child;
  ASSERT_TRUE(child.Started());
  const std::wstring expected = Child::Image();
  std::wstring full;
  ASSERT_TRUE(ZuGetProcessImagePath(child.Id(), full));
  EXPECT_EQ(Lower(full), expected);
  std::wstring converted;
  ASSERT_TRUE(ZuGetProcessImagePathFromDeviceName(child.Id(), converted));
  EXPECT_EQ(Lower(converted), expected);

  const uint32_t pid = VanishedProcessId();
  std::wstring text = L"unchanged";
  EXPECT_FALSE(ZuGetProcessImagePath(pid, text));
  EXPECT_FALSE(ZuGetProcessImagePathFromDeviceName(pid, text));
  EXPECT_EQ(text, L"unchanged");
}

// Each call of the image-name query refused in turn on either route, the open of the process
// as well as the query itself: no path, the text untouched, the process handle closed; a refused
// open fails as the system's denial of access would.
TEST(ProcessImagePath, EachRefusedCallGivesNoPathAndKeepsNoHandle) {
  Child child;
  ASSERT_TRUE(child.Started());
  const std::wstring expected = Child::Image();
  const struct {
    const char* name;
    bool (*query)(uint32_t, std::wstring&);
  } routes[] = {{"full name", &ZuGetProcessImagePath}, {"device name", &ZuGetProcessImagePathFromDeviceName}};
  const struct {
    vex::ImageCall kind;
    const char* name;
    bool accessDenied;
  } kinds[] = {{vex::ImageCall::OpenProcess, "open", true}, {vex::ImageCall::ProcessImageName, "name", false}};
  // What a first query and a first trace set up once (the system's and the test framework's own
  // handles) settles before the count.
  for (const auto& route : routes) {
    SCOPED_TRACE(route.name);
    std::wstring text;
    ASSERT_TRUE(route.query(child.Id(), text));
  }
  const unsigned long handles = OwnHandleCount();
  for (const auto& route : routes) {
    for (const auto& kind : kinds) {
      int refused = 0;
      for (int n = 0;; ++n) {
        SCOPED_TRACE(testing::Message() << route.name << ", " << kind.name << " call " << n);
        RefusedImageCall refusal(kind.kind, n);
        std::wstring text = L"unchanged";
        ::SetLastError(ERROR_SUCCESS);
        const bool found = route.query(child.Id(), text);
        const DWORD error = ::GetLastError();
        EXPECT_EQ(OwnHandleCount(), handles);
        if (!refusal.Refused()) {
          EXPECT_TRUE(found);
          EXPECT_EQ(Lower(text), expected);
          break;
        }
        ++refused;
        EXPECT_FALSE(found);
        EXPECT_EQ(text, L"unchanged");
        if (kind.accessDenied) {
          EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        if (testing::Test::HasFailure()) return;
      }
      EXPECT_GT(refused, 0) << route.name << " makes a " << kind.name << " call";
    }
  }
}

TEST(ProcessCreationTimeText, ChildSpecialAndVanishedIds) {
  Child child;
  ASSERT_TRUE(child.Started());
  FILETIME creation{}, exit{}, kernel{}, user{};
  ASSERT_TRUE(::GetProcessTimes(child.Handle(), &creation, &exit, &kernel, &user));
  EXPECT_EQ(ZuGetProcessCreationTimeText(child.Id()), ZuFileTimeToText(ToU64(creation)));

  // A process old enough that its creation time cannot pass for the current time.
  uint32_t old = 0;
  uint64_t oldCreation = 0;
  ASSERT_TRUE(OldestProcess(old, oldCreation));
  const std::wstring oldText = ZuFileTimeToText(oldCreation);
  EXPECT_EQ(ZuGetProcessCreationTimeText(old), oldText);
  if (oldText == ZuGetLocalTimeText()) GTEST_LOG_(INFO) << "the oldest process started this very second";

  for (uint32_t pid = 0; pid < 8; ++pid) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(ZuGetProcessCreationTimeText(pid), L"0");
  }
  // No process behind these ids (8 is none here): the current local time; the texts sort as
  // the times do.
  for (uint32_t pid : {8u, 0xFFFFFFFFu, VanishedProcessId()}) {
    SCOPED_TRACE(pid);
    const std::wstring before = ZuGetLocalTimeText();
    const std::wstring text = ZuGetProcessCreationTimeText(pid);
    const std::wstring after = ZuGetLocalTimeText();
    EXPECT_LE(before, text);
    EXPECT_LE(text, after);
    EXPECT_EQ(text.size(), 19u);
  }
}

// Made-up volumes: drive letters in list order, each with its device name (absent: the
// query fails for that drive).
class FakeVolumes final : public vex::VolumeNameSource {
 public:
  FakeVolumes(std::wstring drives, std::map<wchar_t, std::wstring> devices)
      : drives_(std::move(drives)), devices_(std::move(devices)), old_(vex::SetVolumeNameSource(this)) {}
  ~FakeVolumes() { vex::SetVolumeNameSource(old_); }

  uint32_t LogicalDriveStrings(uint32_t chars, wchar_t* buffer) override {
    std::wstring list;
    for (wchar_t d : drives_) list += std::wstring{d, L':', L'\\', L'\0'};
    if (list.size() + 1 > chars) return static_cast<uint32_t>(list.size() + 1);
    list.copy(buffer, list.size());
    buffer[list.size()] = 0;
    return static_cast<uint32_t>(list.size());
  }
  uint32_t DosDevice(const wchar_t* drive, wchar_t* buffer, uint32_t chars) override {
    auto it = devices_.find(drive[0]);
    if (it == devices_.end()) return 0;
    const std::wstring& name = it->second;
    const size_t n = name.size() < chars ? name.size() : chars;
    name.copy(buffer, n);
    if (n < chars) buffer[n] = 0;
    return static_cast<uint32_t>(n + 1);
  }

 private:
  std::wstring drives_;
  std::map<wchar_t, std::wstring> devices_;
  vex::VolumeNameSource* old_;
};

TEST(DevicePathToDosPath, PicksTheDriveWhoseWholeDeviceNameMatches) {
  // F has an empty name and E cannot be queried: both are passed over. G's name is too long.
  FakeVolumes volumes(L"FEGCD", {{L'F', L""},
                                 {L'G', std::wstring(L"\\Device\\") + std::wstring(300, L'x')},
                                 {L'C', L"\\Device\\HarddiskVolume1"},
                                 {L'D', L"\\Device\\HarddiskVolume10"}});
  struct Case {
    const wchar_t* path;
    const wchar_t* expected;  // null: no drive matches
  };
  const Case cases[] = {
      {L"\\Device\\HarddiskVolume10\\Apps\\tool.exe", L"D:\\Apps\\tool.exe"},
      {L"\\Device\\HarddiskVolume1\\Windows\\a.exe", L"C:\\Windows\\a.exe"},
      {L"\\device\\HARDDISKVOLUME1\\Mixed\\Case.EXE", L"C:\\Mixed\\Case.EXE"},
      {L"\\Device\\HarddiskVolume1\\", L"C:\\"},
      {L"\\Device\\HarddiskVolume1", nullptr},
      {L"\\Device\\HarddiskVolume1x\\a.exe", nullptr},
      {L"\\Device\\HarddiskVolume2\\a.exe", nullptr},
      {L"\\Device\\Other\\a.exe", nullptr},
      {L"C:\\already\\dos.exe", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    wchar_t out[64];
    wmemset(out, L'#', 64);
    const bool converted = ZuDevicePathToDosPath(c.path, wcslen(c.path) + 1, out, 64);
    EXPECT_EQ(converted, c.expected != nullptr);
    if (c.expected) {
      EXPECT_STREQ(out, c.expected);
    } else {
      EXPECT_EQ(out[0], L'#') << "output written on failure";
    }
  }
}

TEST(DevicePathToDosPath, BoundsAndMissingArguments) {
  FakeVolumes volumes(L"C", {{L'C', L"\\Device\\HarddiskVolume1"}});
  const wchar_t* path = L"\\Device\\HarddiskVolume1\\w";  // converts to C:\w, 5 units with the end
  wchar_t out[16];
  wmemset(out, L'#', 16);
  EXPECT_FALSE(ZuDevicePathToDosPath(path, wcslen(path) + 1, out, 4)) << "a cut path names another file";
  EXPECT_EQ(out[0], L'#');
  EXPECT_TRUE(ZuDevicePathToDosPath(path, wcslen(path) + 1, out, 5));
  EXPECT_STREQ(out, L"C:\\w");
  // The path's capacity ends right after the device name: no backslash follows within it.
  EXPECT_FALSE(ZuDevicePathToDosPath(path, 23, out, 16));
  EXPECT_FALSE(ZuDevicePathToDosPath(nullptr, 10, out, 16));
  EXPECT_FALSE(ZuDevicePathToDosPath(path, 0, out, 16));
  EXPECT_FALSE(ZuDevicePathToDosPath(path, 30, nullptr, 16));
  EXPECT_FALSE(ZuDevicePathToDosPath(path, 30, out, 0));

  FakeVolumes none(L"", {});
  EXPECT_FALSE(ZuDevicePathToDosPath(path, 30, out, 16));
}

// A second volume defined in the system itself: its device name starts with the first one's.
class DefinedDrive {
 public:
  DefinedDrive(const wchar_t* drive, const wchar_t* device) : drive_(drive), device_(device) {
    defined_ = ::DefineDosDeviceW(DDD_RAW_TARGET_PATH, drive, device) != FALSE;
  }
  ~DefinedDrive() {
    if (defined_)
      ::DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, drive_, device_);
  }
  bool Defined() const { return defined_; }

 private:
  const wchar_t* drive_;
  const wchar_t* device_;
  bool defined_ = false;
};

TEST(DevicePathToDosPath, SystemVolumesWithASecondDefinedDrive) {
  wchar_t c[260] = {};
  ASSERT_NE(::QueryDosDeviceW(L"C:", c, 260), 0u);
  const std::wstring second = std::wstring(c) + L"0";  // e.g. ...Volume1 and ...Volume10
  wchar_t existing[260] = {};
  if (::QueryDosDeviceW(L"Q:", existing, 260)) GTEST_SKIP() << "drive Q: is taken here";
  DefinedDrive q(L"Q:", second.c_str());
  ASSERT_TRUE(q.Defined());

  wchar_t out[2048] = {};
  const std::wstring onSecond = second + L"\\x\\y.exe";
  ASSERT_TRUE(ZuDevicePathToDosPath(onSecond.c_str(), onSecond.size() + 1, out, 2048));
  EXPECT_STREQ(out, L"Q:\\x\\y.exe");
  const std::wstring onFirst = std::wstring(c) + L"\\x\\y.exe";
  ASSERT_TRUE(ZuDevicePathToDosPath(onFirst.c_str(), onFirst.size() + 1, out, 2048));
  EXPECT_STREQ(out, L"C:\\x\\y.exe");
}

}  // namespace
