#include "module/plugin_lifecycle.h"

#include "support/trace_streams.h"

namespace {

PluginLifecycle g_Lifecycle;
const LifecycleSteps* volatile g_Steps = nullptr;

const LifecycleSteps& Steps() noexcept {
  const LifecycleSteps* steps = g_Steps;
  return steps ? *steps : ZuSystemLifecycleSteps();
}

// Stopping goes on whatever one of its steps raises.
template <typename F>
void Quietly(F&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

// The trace streams never throw: a stream swallows what its buffer raises.
void Trace(const wchar_t* line) noexcept { g_TraceLifecycle << line; }

}  // namespace

HRESULT PluginLifecycle::Init() noexcept {
  CriticalSectionGuard guard(lock_);
  if (running_ == 1) {
    Trace(L"CVexProcessEnv 已经初始化！");
    return S_OK;
  }
  const LifecycleSteps& steps = Steps();
  bool intakeStarted = false;
  try {
    steps.StartCommon();
    steps.Populate();
    intakeStarted = steps.StartIntake() != 0;
    if (intakeStarted) {
      steps.Populate();
      running_ = 1;
    } else {
      running_ = 0;
      steps.StopCommon();
      Trace(L"CVexProcessEnv 初始化失败！");
    }
  } catch (...) {
    running_ = 0;
    // A module that reports itself stopped must leave no callback registered and no worker
    // running, or the next Init would start a second one beside it.
    if (intakeStarted) Quietly([&] { steps.StopIntake(); });
    Quietly([&] { steps.StopCommon(); });
  }
  return running_ == 1 ? S_OK : E_FAIL;
}

HRESULT PluginLifecycle::Uninit() noexcept {
  CriticalSectionGuard guard(lock_);
  if (running_ == 0) {
    Trace(L"CVexProcessEnv 已经停止！");
    return S_OK;
  }
  const LifecycleSteps& steps = Steps();
  Quietly([&] { steps.StopIntake(); });
  Quietly([&] { steps.StopCommon(); });
  running_ = 0;
  return S_OK;
}

bool PluginLifecycle::IsRunning() noexcept {
  CriticalSectionGuard guard(lock_);
  return running_ == 1;
}

HRESULT ZuPluginInit() noexcept { return g_Lifecycle.Init(); }
HRESULT ZuPluginUninit() noexcept { return g_Lifecycle.Uninit(); }
bool ZuPluginIsRunning() noexcept { return g_Lifecycle.IsRunning(); }

const LifecycleSteps* SetLifecycleSteps(const LifecycleSteps* steps) noexcept {
  const LifecycleSteps* previous = g_Steps;
  g_Steps = steps;
  return previous ? previous : &ZuSystemLifecycleSteps();
}
