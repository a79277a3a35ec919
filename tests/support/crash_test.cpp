// A child the tests start to crash ends at once with its exception code, with no dialog and no
// debugger holding it, on a machine as it comes (Wine's default debugger setting included).
// That a test program crashing by itself fails its entry at once is the build's set-up of its
// Wine runs, checked before they start (scripts/check-wine-setup.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/crashing_child.h"
#include "support/handles.h"

namespace {

std::wstring BesideThisProgram(const wchar_t* name) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self);
  return path.substr(0, path.find_last_of(L'\\') + 1) + name;
}

std::string ReadAll(const std::wstring& path) {
  FileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr));
  std::string text;
  char buffer[4096];
  DWORD got = 0;
  while (file && ::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  return text;
}

TEST(Crashes, AFaultingProgramEndsWithItsExceptionCodeAndNoDebuggerAttaches) {
  const std::wstring output = BesideThisProgram(L"faults_on_purpose.out");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  FileHandle sink(::CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(sink);
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = sink.get();
  si.hStdError = sink.get();
  PROCESS_INFORMATION pi = {};
  const bool started = StartCrashingChild(L"\"" + BesideThisProgram(L"faults_on_purpose.exe") + L"\"", true, si, pi);
  ASSERT_TRUE(started) << ::GetLastError();
  ProcessHandle process(pi.hProcess);
  ThreadHandle thread(pi.hThread);
  sink.reset();

  // A debugger would hold the dead process for its dump; without one it is gone at once.
  // The limit is far above that and far below the runner's timeout.
  ASSERT_EQ(::WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0) << "the crashed program did not end";
  DWORD code = 0;
  ASSERT_TRUE(::GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION));
  const std::string text = ReadAll(output);
  EXPECT_EQ(text.find("Register dump"), std::string::npos) << text;
  EXPECT_EQ(text.find("Backtrace"), std::string::npos) << text;
  ::DeleteFileW(output.c_str());
}

}  // namespace
