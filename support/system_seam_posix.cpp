// The native build's platform seam: no process can be opened, the clocks are the C++ library's
// and there is no event to wait on nor thread routine to start. Tests of the native build script everything else.
#include <chrono>
#include <ctime>

#include "support/system_seam.h"

namespace vex {
namespace {

// FILETIME of 1970-01-01.
constexpr uint64_t kUnixEpochFiletime = 116444736000000000ull;

class PosixSystemSeam final : public SystemSeam {
 public:
  ProcessTimes QueryProcessTimes(uint32_t) override { return ProcessTimes{}; }
  bool QueryParentProcessId(uint32_t, uint32_t*) override { return false; }
  uint64_t SystemTimeNow() override {
    using namespace std::chrono;
    const auto units = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100;
    return kUnixEpochFiletime + static_cast<uint64_t>(units);
  }
  int64_t CalendarSecondsNow() override { return static_cast<int64_t>(std::time(nullptr)); }
  uint32_t WaitForEvent(void*, uint32_t) override { return kWaitFailed; }
  void* CreateWakeEvent(uint32_t* error) override {
    *error = 1;  // no platform events here
    return nullptr;
  }
  void* StartThread(void*, void*, uint32_t* threadId, uint32_t* error) override {
    *threadId = 0;
    *error = 1;  // there is no platform thread routine to start
    return nullptr;
  }
};

PosixSystemSeam g_posixSeam;

}  // namespace

SystemSeam& PlatformSeam() { return g_posixSeam; }

}  // namespace vex
