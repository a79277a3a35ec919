/*
 * Maps larger counts to shorter intervals, 199 to 3600 but 200 to 3300, and tests whether cleanup
 * is due.
 */
#include "intake/action_intake.h"

uint32_t ZuRetentionIntervalFor(LONG n) noexcept {
  if (n < 200) return 3600;
  if (n < 400) return 3300;
  if (n < 600) return 2700;
  if (n < 800) return 2400;
  if (n < 1000) return 1800;
  if (n < 1200) return 900;
  return 60;
}

bool ZuCleanupDueByClock(int64_t nowSeconds, int64_t referenceSeconds) noexcept {
  return nowSeconds - referenceSeconds > kCleanupDueAfterSeconds;
}
