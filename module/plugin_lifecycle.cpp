#include "module/plugin_lifecycle.h"

#include "support/critical_section.h"
#include "support/trace_streams.h"

namespace {

// Created at module load, deleted at unload; Init and Uninit hold it for their whole run.
CriticalSection g_LifecycleLock;
LONG g_Running = 0;  // only under g_LifecycleLock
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

HRESULT ZuPluginInit() noexcept {
  CriticalSectionGuard guard(g_LifecycleLock);
  if (g_Running == 1) {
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
      g_Running = 1;
    } else {
      g_Running = 0;
      steps.StopCommon();
      Trace(L"CVexProcessEnv 初始化失败！");
    }
  } catch (...) {
    g_Running = 0;
    // A module that reports itself stopped must leave no callback registered and no worker
    // running, or the next Init would start a second one beside it.
    if (intakeStarted) Quietly([&] { steps.StopIntake(); });
    Quietly([&] { steps.StopCommon(); });
  }
  return g_Running == 1 ? S_OK : E_FAIL;
}

HRESULT ZuPluginUninit() noexcept {
  CriticalSectionGuard guard(g_LifecycleLock);
  if (g_Running == 0) {
    Trace(L"CVexProcessEnv 已经停止！");
    return S_OK;
  }
  const LifecycleSteps& steps = Steps();
  Quietly([&] { steps.StopIntake(); });
  Quietly([&] { steps.StopCommon(); });
  g_Running = 0;
  return S_OK;
}

bool ZuPluginIsRunning() noexcept {
  CriticalSectionGuard guard(g_LifecycleLock);
  return g_Running == 1;
}

const LifecycleSteps* SetLifecycleSteps(const LifecycleSteps* steps) noexcept {
  const LifecycleSteps* previous = g_Steps;
  g_Steps = steps;
  return previous ? previous : &ZuSystemLifecycleSteps();
}
