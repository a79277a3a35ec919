#include "tests/reference/chain_document.h"

#include "engine/chain_json.h"
#include "engine/process_env_library.h"
#include "support/codepage.h"
#include "tests/reference/styled_json.h"

namespace {

Json::Value Ansi(std::wstring_view text) { return Json::Value(ToThreadAnsi(std::wstring(text))); }
// "%I64d": all ones reads -1.
Json::Value Decimal(uint64_t v) { return Ansi(std::to_wstring(static_cast<long long>(v))); }

}  // namespace

void AddProcessJson(const ProcessItem& item, Json::Value& o) {
  o["ProcessId"] = static_cast<Json::Int>(item.ProcessId);
  o["ParentProcessId"] = static_cast<Json::Int>(item.ParentProcessId);
  o["ProcessUid"] = Decimal(item.ProcessUid);
  o["ProcessPath"] = Ansi(item.ProcessPath);
  o["ProcessWorkDirectory"] = Ansi(item.ProcessWorkDirectory);
  o["ProcessCommandLine"] = Ansi(item.ProcessCommandLine);
  o["ProcessSignName"] = Ansi(item.ProcessSignName);
  o["ProcessHash"] = Ansi(item.ProcessHash);
  o["ProcessImpHash"] = Ansi(item.ProcessImpHash);
  o["ProcessFileCreationTime"] = Ansi(item.ProcessFileCreationTime);
  o["ProcessFileChangeTime"] = Ansi(item.ProcessFileChangeTime);
  o["ProcessCreationTime"] = Ansi(item.ProcessCreationTime);
  o["ProcessFileSize"] = Decimal(item.ProcessFileSize);
}

std::wstring ReferenceChainJson(const ProcessItemArray& chain) {
  Json::Value root;
  for (const ProcessItem& item : chain) {
    const ProcessItem copy = item;
    Json::Value o;
    AddProcessJson(copy, o);
    root.append(o);
  }
  const vex::LeadByteSet lead = ThreadAnsiLeadBytes();
  return FromThreadAnsi(vex::PrintJson(root, &lead));
}

void BuildChainJson(const ProcessItemArray& chain, std::wstring& out) {
  FlatChain flat(TextSet::Own);
  for (const ProcessItem& item : chain) flat.Append(item);
  // A double-byte character is printed whole, so a trail byte 0x5C does not turn into an
  // escape when the text is read back through the same code page.
  const vex::LeadByteSet leadBytes = ThreadAnsiLeadBytes();
  std::string doc, bytes;
  AppendChainJson(flat, &leadBytes, doc, bytes);
  out = FromThreadAnsi(doc);
}
