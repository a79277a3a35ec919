#include "probes/process_enumeration.h"

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <gtest/gtest.h>

#include <string>
#include <cwctype>
#include <thread>
#include <vector>

#include "common/platform.h"
#include "common/trace_capture.h"
#include "probes/wmi_rows.h"
#include "support/trace_streams.h"
#include "support/system_seam.h"
#include "support/handles.h"

namespace {

VARIANT Null() {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_NULL;
  return v;
}
// VariantInit leaves the type at VT_EMPTY, which is distinct from VT_NULL above; the conversion
// has to cope with both.
VARIANT Empty() {
  VARIANT v;
  ::VariantInit(&v);
  return v;
}
VARIANT I4(LONG value) {
  VARIANT v;
  ::VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = value;
  return v;
}
// Owns its BSTR for the length of a test.
struct Text {
  // The case table copies this VARIANT by plain assignment, so its entries share the one BSTR. The
  // Text must outlive every use of the table.
  explicit Text(const wchar_t* s) {
    ::VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = ::SysAllocString(s);
  }
  ~Text() { ::VariantClear(&v); }
  VARIANT v;
};

TEST(WmiRows, SpecialNamesNullsAndPathsInTheirOrder) {
  Text cmd(L"cmd /c x"), path(L"C:\\real\\path.exe");
  struct Case {
    const char* name;
    VARIANT pid, commandLine, executablePath, parent;
    uint32_t expectedPid, expectedParent;
    const wchar_t* expectedPath;
    const wchar_t* expectedCommandLine;
  };
  // Ids arrive as signed 32-bit values and must keep their bits: -4 has to come out as 0xFFFFFFFC.
  // A null or empty id becomes 0xFFFFFFFF, which keeps it apart from the idle process, whose id
  // really is 0. The fixed names for ids 0, 4 and 8 stand in just where no path is given.
  const Case cases[] = {
      {"idle", I4(0), Null(), Null(), I4(0), 0, 0, L"System Idle Process", L""},
      {"system 4", I4(4), Null(), Null(), I4(0), 4, 0, L"System", L""},
      {"system 8", I4(8), Null(), Empty(), I4(4), 8, 4, L"System", L""},
      {"path replaces special name", I4(4), Null(), path.v, I4(0), 4, 0, L"C:\\real\\path.exe", L""},
      {"null process id", Null(), cmd.v, path.v, I4(100), 0xFFFFFFFFu, 100, L"C:\\real\\path.exe", L"cmd /c x"},
      {"null parent id", I4(200), cmd.v, Null(), Null(), 200, 0xFFFFFFFFu, L"", L"cmd /c x"},
      {"unreadable properties", Empty(), Empty(), Empty(), Empty(), 0xFFFFFFFFu, 0xFFFFFFFFu, L"", L""},
      {"ids above 2^31", I4(static_cast<LONG>(0x80000010u)), Null(), Null(), I4(-4), 0x80000010u, 0xFFFFFFFCu, L"", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WmiProcessRow row = ZuWmiRowFromProperties(c.pid, c.commandLine, c.executablePath, c.parent);
    EXPECT_EQ(row.ProcessId, c.expectedPid);
    EXPECT_EQ(row.ParentProcessId, c.expectedParent);
    EXPECT_EQ(row.ExecutablePath, c.expectedPath);
    EXPECT_EQ(row.CommandLine, c.expectedCommandLine);
  }
}

TEST(WmiEnumeration, ListsThisProcessWithItsRealParentAfterExistingRows) {
  std::vector<WmiProcessRow> rows(1);
  rows[0].ProcessId = 12345;
  ASSERT_EQ(ZuEnumProcessForWmi(rows), 1);
  ASSERT_GT(rows.size(), 1u);
  EXPECT_EQ(rows[0].ProcessId, 12345u) << "rows the caller had stay first";

  uint32_t parent = 0;
  ASSERT_TRUE(vex::PlatformSeam().QueryParentProcessId(::GetCurrentProcessId(), &parent));
  const WmiProcessRow* self = nullptr;
  for (const WmiProcessRow& r : rows)
    if (r.ProcessId == ::GetCurrentProcessId()) self = &r;
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->ParentProcessId, parent);
  EXPECT_NE(self->CommandLine.find(L"test_probes"), std::wstring::npos);
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(::towlower(c));
  return s;
}

const WmiProcessRow* RowOf(const std::vector<WmiProcessRow>& rows, DWORD pid) {
  for (const WmiProcessRow& r : rows)
    if (r.ProcessId == pid) return &r;
  return nullptr;
}

TEST(WmiEnumeration, ThisProcessRowCarriesItsExecutablePath) {
  if (RunningOnWine()) GTEST_SKIP() << "Wine's WMI has no ExecutablePath column; the population fills paths in itself";
  std::vector<WmiProcessRow> rows;
  ASSERT_EQ(ZuEnumProcessForWmi(rows), 1);
  const WmiProcessRow* self = RowOf(rows, ::GetCurrentProcessId());
  ASSERT_NE(self, nullptr);
  wchar_t path[MAX_PATH] = {};
  ASSERT_GT(::GetModuleFileNameW(nullptr, path, MAX_PATH), 0u);
  EXPECT_EQ(Lower(self->ExecutablePath), Lower(path));
}

// Another process's row: its command line as it was started.
TEST(WmiEnumeration, AnotherProcessRowCarriesItsCommandLine) {
  if (RunningOnWine()) GTEST_SKIP() << "Wine's WMI gives CommandLine for the calling process only";
  wchar_t windows[MAX_PATH] = {};
  ASSERT_GT(::GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
  const std::wstring cmd = std::wstring(windows) + L"\\system32\\cmd.exe";
  std::wstring command = L"cmd.exe /c rem vex-wmi-row-marker";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(cmd.c_str(), &command[0], nullptr, nullptr, FALSE, CREATE_SUSPENDED | DETACHED_PROCESS,
                               nullptr, nullptr, &si, &pi))
      << ::GetLastError();
  std::vector<WmiProcessRow> rows;
  const int answer = ZuEnumProcessForWmi(rows);
  const WmiProcessRow* child = RowOf(rows, pi.dwProcessId);
  const std::wstring line = child ? child->CommandLine : L"";
  const DWORD parent = child ? child->ParentProcessId : 0;
  StartedProcess started(pi);
  ::TerminateProcess(started.process.get(), 0);
  ::WaitForSingleObject(started.process.get(), 5000);
  started = StartedProcess();
  ASSERT_EQ(answer, 1);
  ASSERT_NE(child, nullptr) << "no row for the child";
  EXPECT_EQ(parent, ::GetCurrentProcessId());
  EXPECT_EQ(line, command);
}

TEST(WmiEnumeration, ComInitialisationIsBalancedWithinTheCall) {
  // A thread without COM leaves the call without COM.
  std::thread([] {
    std::vector<WmiProcessRow> rows;
    EXPECT_EQ(ZuEnumProcessForWmi(rows), 1);
    // S_OK means this was the thread's first initialisation. S_FALSE would show that one made by
    // the enumeration was still open.
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    EXPECT_EQ(hr, S_OK) << "COM was left initialised";
    if (SUCCEEDED(hr)) ::CoUninitialize();
  }).join();
  // A thread already in a single-threaded apartment keeps it: the call's own
  // initialisation is refused and not undone.
  std::thread([] {
    ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    std::vector<WmiProcessRow> rows;
    ZuEnumProcessForWmi(rows);
    // S_FALSE means the apartment was still there. This call counts as a second successful
    // initialisation, hence the two CoUninitialize calls after it.
    EXPECT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE) << "the caller's apartment was torn down";
    ::CoUninitialize();
    ::CoUninitialize();
  }).join();
}

TEST(ApiEnumeration, IdsWithinTheBufferAndThisProcessAmongThem) {
  std::vector<uint32_t> ids(2000, 0xFFFFFFFFu);
  // The size goes in as bytes available and comes back as bytes used: 2000 ids of 4 bytes are
  // 8000, and n ids must return n * 4.
  uint32_t size = 8000;
  const uint32_t n = ZuEnumProcessForApi(ids.data(), size);
  ASSERT_GT(n, 0u);
  EXPECT_LE(n, 2000u);
  EXPECT_EQ(size, n * 4);
  bool self = false;
  for (uint32_t i = 0; i < n; ++i) self |= ids[i] == ::GetCurrentProcessId();
  EXPECT_TRUE(self);

  // A buffer smaller than the list: only the first ids, nothing written past it.
  ASSERT_GT(n, 2u);
  // Eight bytes hold two ids; the third element is a marker that must survive the call.
  uint32_t small[3] = {0, 0, 0xABCDu};
  uint32_t smallSize = 8;
  EXPECT_EQ(ZuEnumProcessForApi(small, smallSize), 2u);
  EXPECT_EQ(smallSize, 8u);
  EXPECT_EQ(small[2], 0xABCDu);
}

TEST(ApiEnumeration, FailureIsTracedWithTheErrorCode) {
  TraceCapture trace(g_TraceStartup);
  uint32_t size = 8000;
  EXPECT_EQ(ZuEnumProcessForApi(nullptr, size), 0u);
  EXPECT_EQ(size, 0u);
  // 87 is ERROR_INVALID_PARAMETER, the answer to the null buffer.
  EXPECT_EQ(trace.Text(), L"Fail to enum process, Error:87");
}

}  // namespace
