#include "siblings/contained_call.h"
#include "support/handles.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "common/platform.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/crashing_child.h"

namespace {

using vex::CallContained;
using vex::CallOutcome;

// On 32-bit Windows fs:0 holds the head of the thread's list of exception registrations, which
// live on the stack. A head that differs after a call means a guard was left linked, pointing into
// a dead frame, or an outer one was lost.
void* ExceptionChainHead() {
  void* r;
  asm volatile("movl %%fs:0, %0" : "=r"(r));
  return r;
}

// Faults raised the way foreign code raises them.
__attribute__((noinline)) void WriteThroughNull() {
  // Volatile makes the compiler emit the store instead of dropping it as undefined.
  volatile int* p = nullptr;
  *p = 1;
}
__attribute__((noinline)) void DivideByZero() {
  // Read through volatile so that the division happens at run time and is not folded away.
  volatile int zero = 0;
  volatile int r = 10 / zero;
  (void)r;
}
__attribute__((noinline)) void IllegalInstruction() { asm volatile("ud2"); }
// What an MSVC-built module's throw looks like from outside it.
__attribute__((noinline)) void ThrowLikeMsvc() {
  // This counts as Faulted, while a throw by this program's own runtime counts as Threw.
  ULONG_PTR args[3] = {0x19930520, 0, 0};
  ::RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, args);
}

struct FaultCase {
  const char* name;
  void (*raise)();
};

const FaultCase kFaults[] = {
    {"access violation", &WriteThroughNull},
    {"integer divide by zero", &DivideByZero},
    {"illegal instruction", &IllegalInstruction},
    {"C++ exception of an MSVC-built module", &ThrowLikeMsvc},
};

TEST(CallContained, EveryKindOfFaultEndsTheCallAndKeepsTheChain) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    void* chainBefore = ExceptionChainHead();
    bool after = false;
    CallOutcome outcome = CallContained([&] {
      c.raise();
      after = true;
    });
    EXPECT_EQ(outcome, CallOutcome::Faulted);
    // The fault abandons the lambda where it stands, so the line behind raise() must not have run.
    EXPECT_FALSE(after);
    EXPECT_EQ(ExceptionChainHead(), chainBefore);
  }
}

TEST(CallContained, ReturnsCompletedAndKeepsResults) {
  int value = 0;
  EXPECT_EQ(CallContained([&] { value = 42; }), CallOutcome::Completed);
  EXPECT_EQ(value, 42);
}

TEST(CallContained, OwnRuntimeExceptionIsThrew) {
  void* chainBefore = ExceptionChainHead();
  EXPECT_EQ(CallContained([] { throw std::runtime_error("x"); }), CallOutcome::Threw);
  EXPECT_EQ(ExceptionChainHead(), chainBefore);
}

// A guard that ended the call on every raised exception would report Faulted here.
TEST(CallContained, DebugPrintsAndHandledNotificationsPassThrough) {
  // OutputDebugString raises a continuable notification and handles it itself.
  EXPECT_EQ(CallContained([] { ::OutputDebugStringW(L"contained debug print"); }), CallOutcome::Completed);
}

TEST(CallContained, InnermostGuardCatchesAndOuterCallGoesOn) {
  CallOutcome inner = CallOutcome::Completed;
  bool reachedEnd = false;
  CallOutcome outer = CallContained([&] {
    // The inner guard takes the fault, so the outer lambda carries on with its next statement.
    inner = CallContained(&WriteThroughNull);
    reachedEnd = true;
  });
  EXPECT_EQ(inner, CallOutcome::Faulted);
  EXPECT_TRUE(reachedEnd);
  EXPECT_EQ(outer, CallOutcome::Completed);
  // A fault after the inner call returned goes to the outer guard.
  EXPECT_EQ(CallContained([] {
              // Even an empty inner call puts up a guard and takes it down. If it stayed behind,
              // the next exception would go to a guard whose call has already ended.
              CallContained([] {});
              ThrowLikeMsvc();
            }),
            CallOutcome::Faulted);
}

// A frame of foreign code with cleanup to do on unwinding (a destructor or __finally in an
// MSVC-built module). It must see the unwind before the call is abandoned.
struct ForeignFrame {
  // The system walks these records itself, so the order is fixed: link first, handler second.
  ForeignFrame* next;
  void* handler;
};
std::atomic<int> g_unwindCalls{0};
extern "C" EXCEPTION_DISPOSITION __cdecl ForeignCleanupHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) ++g_unwindCalls;
  return ExceptionContinueSearch;
}
asm(".safeseh _ForeignCleanupHandler");  // a registered handler, as the foreign module's would be
__attribute__((noinline)) void FaultUnderForeignFrame(void (*raise)()) {
  ForeignFrame frame{static_cast<ForeignFrame*>(ExceptionChainHead()), reinterpret_cast<void*>(&ForeignCleanupHandler)};
  asm volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
  raise();
  asm volatile("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
}

TEST(CallContained, ForeignFramesAreUnwoundBeforeTheCallEnds) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(c.name);
    g_unwindCalls = 0;
    void* chainBefore = ExceptionChainHead();
    EXPECT_EQ(CallContained([&] { FaultUnderForeignFrame(c.raise); }), CallOutcome::Faulted);
    EXPECT_EQ(g_unwindCalls.load(), 1);
    EXPECT_EQ(ExceptionChainHead(), chainBefore);
  }
}

// A foreign frame that handles its own exceptions must keep doing so inside a contained call.
extern "C" EXCEPTION_DISPOSITION __cdecl ForeignResumeHandler(EXCEPTION_RECORD* record, void*, CONTEXT* context, void*) {
  if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
  if (record->ExceptionCode != EXCEPTION_ILLEGAL_INSTRUCTION) return ExceptionContinueSearch;
  context->Eip += 2;  // step over ud2
  return ExceptionContinueExecution;
}
asm(".safeseh _ForeignResumeHandler");
__attribute__((noinline)) int ForeignCodeThatRecoversItself() {
  ForeignFrame frame{static_cast<ForeignFrame*>(ExceptionChainHead()), reinterpret_cast<void*>(&ForeignResumeHandler)};
  asm volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
  asm volatile("ud2" ::: "memory");
  asm volatile("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
  return 7;
}

TEST(CallContained, ForeignCodeHandlingItsOwnFaultIsLeftAlone) {
  int result = 0;
  // The foreign frame was linked later and is therefore asked before the guard. A guard that acted
  // first would yield Faulted and leave result at 0.
  EXPECT_EQ(CallContained([&] { result = ForeignCodeThatRecoversItself(); }), CallOutcome::Completed);
  EXPECT_EQ(result, 7);
}

TEST(CallContained, FaultsOnSeveralThreadsAtOnceStayOnTheirThread) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 200;
  std::atomic<int> wrong{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        // The offset by t has the threads raise different faults in the same round: in round 0
        // threads 0 to 3 take entries 0 to 3, and thread 4 takes entry 0 again.
        const FaultCase& c = kFaults[(t + i) % (sizeof(kFaults) / sizeof(kFaults[0]))];
        void* chainBefore = ExceptionChainHead();
        if (CallContained(c.raise) != CallOutcome::Faulted) ++wrong;
        int v = 0;
        if (CallContained([&] { v = i; }) != CallOutcome::Completed || v != i) ++wrong;
        if (CallContained([] { throw 1; }) != CallOutcome::Threw) ++wrong;
        if (ExceptionChainHead() != chainBefore) ++wrong;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

#pragma GCC diagnostic ignored "-Winfinite-recursion"
// Each level takes at least 512 bytes, so 256 KB lasts for fewer than 512 levels. Reading pad
// after the call keeps the recursion from being turned into a loop.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[512];
  pad[0] = static_cast<char>(depth);
  return Recurse(depth + 1) + pad[0];
}

// The second round is the real test. An overflow uses up the stack's guard page, and unless that
// is restored the next overflow on this thread ends the process instead of raising an exception.
DWORD WINAPI OverflowTwice(void* param) {
  auto* outcomes = static_cast<CallOutcome*>(param);
  for (int i = 0; i < 2; ++i) outcomes[i] = CallContained([] { Recurse(0); });
  return 0;
}

TEST(CallContained, StackOverflowIsContainedAndTheGuardComesBack) {
  CallOutcome outcomes[2] = {CallOutcome::Completed, CallOutcome::Completed};
  const ThreadHandle thread(
      ::CreateThread(nullptr, 256 * 1024, &OverflowTwice, outcomes, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  ASSERT_TRUE(thread);
  ASSERT_EQ(::WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(outcomes[0], CallOutcome::Faulted);
  EXPECT_EQ(outcomes[1], CallOutcome::Faulted);
}

// A smashed stack inside a contained call must end the process, never come back as a fault:
// each case runs in a child (this program, its disabled test below) and the child's exit code
// says how it ended.
__attribute__((noinline)) void OverrunPastTheCookie() {
  char buffer[16];
  char* p = buffer;
  asm volatile("" : "+r"(p));  // the checked copy cannot see the size: the cookie catches it
  memset(p, 'x', 96);
  asm volatile("" : : "r"(p) : "memory");
}
__attribute__((noinline)) void OverrunTheCheckedCopySees() {
  char buffer[16];
  volatile size_t n = 96;
  memset(buffer, 'x', n);  // __memset_chk knows the size and refuses
  asm volatile("" : : "r"(buffer) : "memory");
}
__attribute__((noinline)) void IndexPastTheVectorsEnd() {
  std::vector<int> v(4);
  volatile size_t i = 8;
  v[i] = 1;  // libc++'s hardening checks the index
}
// A module built by another compiler reporting its own failed cookie check by an exception.
__attribute__((noinline)) void RaiseStackBufferOverrun() { ::RaiseException(STATUS_STACK_BUFFER_OVERRUN, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

const FaultCase kOverruns[] = {
    {"stack cookie overwritten", &OverrunPastTheCookie},
    {"checked copy past its buffer", &OverrunTheCheckedCopySees},
    {"index past a vector's end", &IndexPastTheVectorsEnd},
    {"stack buffer overrun raised by foreign code", &RaiseStackBufferOverrun},
};
constexpr wchar_t kOverrunCaseVariable[] = L"VEX_TEST_OVERRUN_CASE";
constexpr DWORD kChildReturned = 77;

TEST(CallContainedChild, DISABLED_OverrunsItsStack) {
  wchar_t which[8] = {};
  if (!::GetEnvironmentVariableW(kOverrunCaseVariable, which, 8)) GTEST_SKIP();
  CrashQuietly();
  const FaultCase& c = kOverruns[_wtoi(which)];
  CallOutcome outcome = CallContained([&] { c.raise(); });
  ::ExitProcess(outcome == CallOutcome::Faulted ? kChildReturned : kChildReturned + 1);
}

// Runs this program's disabled test `child` in a child process with `variable` set to the case
// number; the child's exit code.
DWORD RunChildCase(const wchar_t* child, const wchar_t* variable, size_t which) {
  wchar_t self[MAX_PATH];
  EXPECT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  ::SetEnvironmentVariableW(variable, std::to_wstring(which).c_str());
  std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_also_run_disabled_tests --gtest_filter=" + child;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;  // the child's report stays out of this test's output
  PROCESS_INFORMATION pi{};
  const bool started = StartCrashingChild(command, false, si, pi);
  ::SetEnvironmentVariableW(variable, nullptr);
  EXPECT_TRUE(started);
  if (!started) return 0;
  const StartedProcess running(pi);
  EXPECT_EQ(::WaitForSingleObject(running.process.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  ::GetExitCodeProcess(running.process.get(), &code);
  return code;
}

TEST(CallContained, StackOverrunEndsTheProcessWithItsCode) {
  for (size_t i = 0; i < sizeof(kOverruns) / sizeof(kOverruns[0]); ++i) {
    SCOPED_TRACE(kOverruns[i].name);
    const DWORD code = RunChildCase(L"CallContainedChild.DISABLED_OverrunsItsStack", kOverrunCaseVariable, i);
    EXPECT_EQ(code, static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN)) << std::hex << code;
  }
}

// Control Flow Guard: an indirect call to an address the image's guard table does not list
// ends the process with STATUS_STACK_BUFFER_OVERRUN (a fail-fast), inside a contained call
// too. The target is one byte into a sled of no-ops that the table lists at its start: where
// nothing checks the call, it runs the sled and returns.
__attribute__((naked, aligned(16))) void GuardSled() { asm volatile(".fill 15, 1, 0x90\n\tret"); }

constexpr wchar_t kGuardCaseVariable[] = L"VEX_TEST_GUARD_CASE";

TEST(CallContainedChild, DISABLED_CallsWhatTheGuardTableDoesNotList) {
  wchar_t which[8] = {};
  if (!::GetEnvironmentVariableW(kGuardCaseVariable, which, 8)) GTEST_SKIP();
  CrashQuietly();
  void (*volatile target)() = reinterpret_cast<void (*)()>(reinterpret_cast<char*>(&GuardSled) + 1);
  if (_wtoi(which) == 0) {
    target();
  } else {
    CallContained([&] { target(); });
  }
  ::ExitProcess(kChildReturned);
}

// Whether the system enforces the guard in this process: Windows 8.1 Update 3 and later do for
// an image marked GUARD_CF.
bool GuardEnforced() {
  using PolicyFn = BOOL(WINAPI*)(HANDLE, int, void*, SIZE_T);
  const auto get = reinterpret_cast<PolicyFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetProcessMitigationPolicy")));
  DWORD flags = 0;
  constexpr int kControlFlowGuardPolicy = 7;  // ProcessControlFlowGuardPolicy
  return get && get(::GetCurrentProcess(), kControlFlowGuardPolicy, &flags, sizeof(flags)) && (flags & 1);
}

TEST(CallContained, AnUncheckedIndirectCallTargetEndsTheProcess) {
  if (RunningOnWine()) GTEST_SKIP() << "Wine does not enforce Control Flow Guard";
  if (!GuardEnforced()) GTEST_SKIP() << "this Windows does not enforce Control Flow Guard";
  const char* const cases[] = {"a plain call", "a contained call"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(cases[i]);
    const DWORD code = RunChildCase(L"CallContainedChild.DISABLED_CallsWhatTheGuardTableDoesNotList", kGuardCaseVariable, i);
    EXPECT_EQ(code, static_cast<DWORD>(STATUS_STACK_BUFFER_OVERRUN)) << std::hex << code;
  }
}

}  // namespace
