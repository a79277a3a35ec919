// The cases of `make stress`; each prints its figures and one verdict line, and returns the
// process exit code (0 pass).
#pragma once

#include <stdint.h>

#include <string>

namespace stress {

// Arguments: the number of start/exit pairs (the storm) or per storm (the repeated storms),
// or the number of cycles.
int RunStorm(unsigned pairs);
int RunRepeatedStorms(unsigned storms, unsigned pairsEach);
int RunLoadCycles(unsigned cycles);
int RunSlowSignatures();
int RunHungSignature();
int RunLifecycleRace(unsigned seconds);
// A link of the real process pairs the storm uses (started by the storm itself).
int HoldMain(int depth, const std::wstring& tag, uint32_t hostPid);

}  // namespace stress
