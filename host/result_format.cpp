#include "host/result_format.h"

#include "host/text_table.h"

namespace procenv {

// Stops at the capacity as well as at a zero, so a field filled to its last character needs no
// terminator. A field that starts with zero gives an empty string.
std::wstring FieldText(const wchar_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return std::wstring(field, n);
}

std::wstring ParentPidText(uint32_t pid) { return pid == 0xFFFFFFFFu ? L"unknown" : std::to_wstring(pid); }

std::wstring ParentUidText(uint64_t uid) {
  // Zero is tested apart from all ones because the two read differently: "-" for a key that was
  // not filled in, "unknown" for one that was looked for without result.
  if (uid == 0) return L"-";
  if (uid == ~uint64_t{0}) return L"unknown";
  return std::to_wstring(uid);
}

std::wstring RenderEntryTable(const ProcessEntry* entries, uint32_t count) {
  TextTable t;
  t.AddColumn(L"#", TextTable::Align::Right);
  t.AddColumn(L"PID", TextTable::Align::Right);
  t.AddColumn(L"UID", TextTable::Align::Right);
  t.AddColumn(L"PPID", TextTable::Align::Right);
  t.AddColumn(L"PARENT UID", TextTable::Align::Right);
  t.AddColumn(L"PATH");
  t.AddColumn(L"WORKING DIRECTORY");
  t.AddColumn(L"COMMAND LINE");
  for (uint32_t i = 0; i < count; ++i) {
    const ProcessEntry& e = entries[i];
    t.AddRow({std::to_wstring(i), std::to_wstring(e.ProcessId), std::to_wstring(e.ProcessUid),
              ParentPidText(e.ParentProcessId), ParentUidText(e.ParentProcessUid), FieldText(e.ProcessPath),
              FieldText(e.ProcessWorkDirectory), FieldText(e.ProcessCommandLine)});
  }
  return t.Render();
}

// Keeps the record order, process first and ancestors after it, since BuildProcessForest takes
// each entry as the parent of the one before.
std::vector<ChainNode> ChainNodes(const ProcessEntry* entries, uint32_t count) {
  std::vector<ChainNode> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back({entries[i].ProcessId, entries[i].ProcessUid, entries[i].ParentProcessId,
                   FieldText(entries[i].ProcessPath)});
  return out;
}

std::vector<std::pair<std::wstring, std::wstring>> DetailFields(const ProcessDetail& d) {
  // There is no next row to borrow a parent key from here, so an unset ParentProcessUid reads "-".
  return {
      {L"ProcessId", std::to_wstring(d.ProcessId)},
      {L"ProcessUid", std::to_wstring(d.ProcessUid)},
      {L"ParentProcessId", ParentPidText(d.ParentProcessId)},
      {L"ParentProcessUid", ParentUidText(d.ParentProcessUid)},
      {L"ProcessPath", FieldText(d.ProcessPath)},
      {L"ProcessWorkDirectory", FieldText(d.ProcessWorkDirectory)},
      {L"ProcessCommandLine", FieldText(d.ProcessCommandLine)},
      {L"ProcessSignName", FieldText(d.ProcessSignName)},
      {L"ProcessHash", FieldText(d.ProcessHash)},
      {L"ProcessFileSize", std::to_wstring(d.ProcessFileSize)},
      {L"ProcessImpHash", FieldText(d.ProcessImpHash)},
      {L"ProcessFileCreationTime", FieldText(d.ProcessFileCreationTime)},
      {L"ProcessFileChangeTime", FieldText(d.ProcessFileChangeTime)},
      {L"ProcessCreationTime", FieldText(d.ProcessCreationTime)},
      {L"ParentProcessPath", FieldText(d.ParentProcessPath)},
      {L"ParentProcessCommandLine", FieldText(d.ParentProcessCommandLine)},
      {L"ParentProcessSignName", FieldText(d.ParentProcessSignName)},
      {L"ParentProcessHash", FieldText(d.ParentProcessHash)},
  };
}

}  // namespace procenv
