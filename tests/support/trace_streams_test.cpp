/*
 * Checks that the trace streams swallow long and mixed output without entering a failed state, and
 * that a capture can borrow one stream's buffer for a scope and then give it back.
 */
#include "support/trace_streams.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/trace_capture.h"

namespace {

std::vector<std::wostream*> WrittenStreams() {
  return {&g_TraceStartup, &g_TraceLifecycle, &g_TraceEngine, &g_TraceIntake};
}

TEST(NullStream, LongLinesLeaveEveryStreamGood) {
  const std::wstring big(10000, L'x');
  std::vector<std::wostream*> all = WrittenStreams();
  all.push_back(&g_TraceSpareW1);
  all.push_back(&g_TraceSpareW2);
  for (std::wostream* s : all) {
    *s << big << 12345 << L"进程跟踪树中产生回路：" << -7;
    s->put(L'a');
    s->flush();
    // Error bits stick until cleared, so this one check covers every write above it, the flush
    // included.
    EXPECT_TRUE(s->good());
  }
  for (std::ostream* s : {static_cast<std::ostream*>(&g_TraceSpareA1), static_cast<std::ostream*>(&g_TraceSpareA2)}) {
    *s << std::string(10000, 'y') << 42;
    EXPECT_TRUE(s->good());
  }
}

TEST(NullStream, BufferReportsEverySuccess) {
  NullWBuffer buffer;
  std::wostream s(&buffer);
  // The buffer has no storage, so every character goes through overflow.
  EXPECT_EQ(buffer.sputc(L'z'), static_cast<std::wstreambuf::int_type>(L'z'));
  EXPECT_EQ(buffer.sputn(L"abcdef", 6), 6);
  s << L"line" << 1;
  EXPECT_TRUE(s.good());
}

TEST(NullStream, CaptureSeesALineAndRestoresTheDiscardingBuffer) {
  std::wstreambuf* before = g_TraceEngine.rdbuf();
  {
    // The capture lives only in this block, so its destructor has run before the buffer pointers
    // are compared; the stream is global and would otherwise keep a dangling buffer.
    TraceCapture capture(g_TraceEngine);
    g_TraceEngine << L"Pid:" << 42u << L" Path:" << L"C:\\a.exe";
    EXPECT_EQ(capture.Text(), L"Pid:42 Path:C:\\a.exe");
  }
  EXPECT_EQ(g_TraceEngine.rdbuf(), before);
}

}  // namespace
