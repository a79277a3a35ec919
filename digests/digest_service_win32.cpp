#include <windows.h>

#include <cwchar>

#include "digests/digest_service.h"
#include "digests/file_digests.h"
#include "siblings/contained_call.h"
#include "siblings/sibling_names.h"

ServiceSlot DigestServiceSlot;

IDigestService* DigestService() {
  if (!DigestServiceSlot.IsLoaded()) {
    const std::wstring path = ModuleRelativePath(vex::kDigestServiceModule);
    // Without this module's own path there is no sibling folder to load from.
    if (path.empty() || !DigestServiceSlot.LoadInterface(path)) return nullptr;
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
