#include <windows.h>

#include <atomic>
#include <cwchar>

#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "siblings/contained_call.h"
#include "siblings/sibling_names.h"
#include "support/system_seam.h"

ServiceSlot DigestServiceSlot;

namespace {

// When the last load attempt failed (system time; 0: none failed since the last success).
std::atomic<uint64_t> g_absentSince{0};

// The system time, or 0 when it cannot be read (a clock that throws never costs the load).
uint64_t Now() noexcept {
  try {
    return vex::Seam().SystemTimeNow();
  } catch (...) {
    return 0;
  }
}

}  // namespace

IDigestService* DigestService() {
  if (!DigestServiceSlot.IsLoaded()) {
    // A missing service stays missing for a while: asking the loader for every file costs a
    // search of the module's folder each time. A clock set back makes the next call try again.
    const uint64_t now = Now();
    const uint64_t since = g_absentSince.load(std::memory_order_acquire);
    if (since != 0 && now >= since && now - since < kDigestServiceRetryAfter) return nullptr;
    const std::wstring path = ModuleRelativePath(vex::kDigestServiceModule);
    // Without this module's own path there is no sibling folder to load from.
    if (path.empty() || !DigestServiceSlot.LoadInterface(path)) {
      if (now != 0) g_absentSince.store(now, std::memory_order_release);
      return nullptr;
    }
  }
  return DigestServiceSlot.As<IDigestService>();
}

bool AskDigestService(IDigestService& service, DigestKind kind, const std::wstring& path, std::wstring& text) {
  wchar_t area[kDigestAreaUnits] = {};
  int result = 0;
  const wchar_t* file = path.c_str();
  const vex::CallOutcome outcome = vex::CallContained([&] {
    result = kind == DigestKind::FileMd5 ? service.FileMd5(file, area) : service.ImportHash(file, area);
  });
  if (outcome != vex::CallOutcome::Completed || result == 0) return false;
  // A service that filled the whole area left no terminator: the text stops at the area's end.
  text.assign(area, wcsnlen(area, kDigestAreaUnits));
  return true;
}
