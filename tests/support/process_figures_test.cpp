// The handle figures the leak checks of the other programs stand on, on the system they run on.
#include "common/process_figures.h"

#include <windows.h>

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/platform.h"
#include "support/handles.h"

namespace {

TEST(HandleFigures, AnOpenedHandleIsCountedUntilClosed) {
  const unsigned long before = OwnHandleCount();
  EventHandle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event);
  const HANDLE value = event.get();
  EXPECT_EQ(OwnHandleCount(), before + 1);
  EXPECT_EQ(HandleTypeNumber(value), EventTypeNumber()) << "the table names the new handle with its type";
  event.reset();
  EXPECT_EQ(OwnHandleCount(), before);
  EXPECT_EQ(HandleTypeNumber(value), -1);
}

// Under Wine the table is walked slot by slot up to a run of free ones: a handle that stays
// above nearly that many closed ones is still found, with its type.
TEST(HandleFigures, AHandleAboveALongRunOfClosedOnesIsCounted) {
  const unsigned long before = OwnHandleCount();
  std::vector<EventHandle> opened;
  for (int i = 0; i < process_figures_detail::kFreeRun; ++i) {
    opened.emplace_back(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    ASSERT_TRUE(opened.back());
  }
  EventHandle kept = std::move(opened.back());
  opened.pop_back();
  opened.clear();
  EXPECT_EQ(OwnHandleCount(), before + 1);
  EXPECT_EQ(HandleTypeNumber(kept.get()), EventTypeNumber());
  kept.reset();
  EXPECT_EQ(OwnHandleCount(), before);
}

TEST(HandleFigures, TheTableHoldsWhatTheSystemCounts) {
  if (RunningOnWine()) GTEST_SKIP() << "Wine answers GetProcessHandleCount with 0; only the handle table counts handles here";
  // Windows: the table the type-aware checks read agrees with the system's own count.
  const size_t table = OwnHandles().size();
  DWORD counted = 0;
  ASSERT_TRUE(::GetProcessHandleCount(::GetCurrentProcess(), &counted));
  EXPECT_EQ(table, counted);
}

}  // namespace
