#include "engine/chain_json.h"

#include <stdint.h>

#include <string>
#include <utility>

#include "engine/process_env_library.h"
#include "support/codepage.h"

namespace {

// The "%I64d" form: signed decimal, so all ones reads -1.
std::wstring SignedDecimal(uint64_t value) { return std::to_wstring(static_cast<long long>(value)); }

Json::Value AnsiString(const std::wstring& text) { return Json::Value(ToThreadAnsi(text)); }

}  // namespace

void AddProcessJson(const ProcessItem& item, Json::Value& object) {
  object["ProcessId"] = static_cast<Json::Int>(item.ProcessId);
  object["ParentProcessId"] = static_cast<Json::Int>(item.ParentProcessId);
  object["ProcessUid"] = AnsiString(SignedDecimal(item.ProcessUid));
  object["ProcessPath"] = AnsiString(item.ProcessPath);
  object["ProcessWorkDirectory"] = AnsiString(item.ProcessWorkDirectory);
  object["ProcessCommandLine"] = AnsiString(item.ProcessCommandLine);
  object["ProcessSignName"] = AnsiString(item.ProcessSignName);
  object["ProcessHash"] = AnsiString(item.ProcessHash);
  object["ProcessImpHash"] = AnsiString(item.ProcessImpHash);
  object["ProcessFileCreationTime"] = AnsiString(item.ProcessFileCreationTime);
  object["ProcessFileChangeTime"] = AnsiString(item.ProcessFileChangeTime);
  object["ProcessCreationTime"] = AnsiString(item.ProcessCreationTime);
  object["ProcessFileSize"] = AnsiString(SignedDecimal(item.ProcessFileSize));
}

void CZuProcessEnvLibrary::BuildChainJson(const ProcessItemArray& chain, std::wstring& out) {
  Json::Value root;
  for (const ProcessItem& item : chain) {
    Json::Value object;
    AddProcessJson(item, object);
    root.append(std::move(object));
  }
  // A double-byte character is printed whole, so a trail byte 0x5C does not turn into an
  // escape when the text is read back through the same code page.
  const vex::LeadByteSet leadBytes = ThreadAnsiLeadBytes();
  out = FromThreadAnsi(vex::PrintJson(root, &leadBytes));
}
