// The one line a benchmark prints per goal figure; scripts/bench.sh gathers these lines from every
// program of a run into one table at the end. Native and Windows programs alike.
#pragma once

#include <stdio.h>

namespace bench {

// "goal | NAME | now NOW | reference REFERENCE | goal GOAL | met yes|no"
inline void GoalLine(const char* name, const char* now, const char* reference, const char* goal, bool met) {
  printf("goal | %s | now %s | reference %s | goal %s | met %s\n", name, now, reference, goal, met ? "yes" : "no");
  fflush(stdout);
}

}  // namespace bench
