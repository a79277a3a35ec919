// The one line a benchmark prints per goal figure, and the line saying what bounds it; scripts/bench.sh
// and the validation kit's bench report gather these lines from every program of a run into one
// table at the end. Native and Windows programs alike.
#pragma once

#include <stdio.h>

namespace bench {

// "goal | NAME | now NOW | reference REFERENCE | goal GOAL | met yes|no"
inline void GoalLine(const char* name, const char* now, const char* reference, const char* goal, bool met) {
  printf("goal | %s | now %s | reference %s | goal %s | met %s\n", name, now, reference, goal, met ? "yes" : "no");
  fflush(stdout);
}

// "bound | NAME | TEXT": what the run measured that bounds the goal figure NAME, printed after
// its goal line; the table and the kit's report put it beside the figure.
inline void BoundLine(const char* name, const char* text) {
  printf("bound | %s | %s\n", name, text);
  fflush(stdout);
}

}  // namespace bench
