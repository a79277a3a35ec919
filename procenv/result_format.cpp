#include "procenv/result_format.h"

#include "procenv/text_table.h"

namespace procenv {

std::wstring FieldText(const wchar_t* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  return std::wstring(field, n);
}

std::wstring ParentPidText(uint32_t pid) { return pid == 0xFFFFFFFFu ? L"unknown" : std::to_wstring(pid); }

std::wstring ParentUidText(uint64_t uid) {
  if (uid == 0) return L"-";
  if (uid == ~uint64_t{0}) return L"unknown";
  return std::to_wstring(uid);
}

std::wstring StateText(const RecordState& state) {
  if (state.live) return L"running";
  return state.exitTime.empty() ? L"exited (time not known)" : L"exited " + state.exitTime;
}

std::wstring ExitedCell(const RecordState& state) {
  if (state.live) return L"-";
  return state.exitTime.empty() ? L"yes" : state.exitTime;
}

uint64_t ShownParentUid(const ProcessEntry* entries, uint32_t count, uint32_t i) {
  if (entries[i].ParentProcessUid != 0) return entries[i].ParentProcessUid;
  return i + 1 < count ? entries[i + 1].ProcessUid : 0;
}

namespace {

const RecordState kLive;

const RecordState& StateAt(const std::vector<RecordState>& states, uint32_t i) {
  return i < states.size() ? states[i] : kLive;
}

void AddState(JsonObject& o, const RecordState& state) {
  o.Bool(L"IsLive", state.live);
  if (state.live) return;
  if (state.exitTime.empty()) o.Null(L"ExitTime");
  else o.String(L"ExitTime", state.exitTime);
}

}  // namespace

std::wstring EntryJson(const ProcessEntry& e, uint64_t parentUid, const RecordState& state) {
  JsonObject o;
  o.Raw(L"ProcessId", JsonProcessId(e.ProcessId)).Raw(L"ProcessUid", JsonKey(e.ProcessUid));
  o.Raw(L"ParentProcessId", JsonProcessId(e.ParentProcessId));
  if (parentUid) o.Raw(L"ParentProcessUid", JsonKey(parentUid));
  else o.Null(L"ParentProcessUid");
  o.String(L"ProcessPath", FieldText(e.ProcessPath))
      .String(L"ProcessWorkDirectory", FieldText(e.ProcessWorkDirectory))
      .String(L"ProcessCommandLine", FieldText(e.ProcessCommandLine));
  AddState(o, state);
  return o.Text();
}

std::wstring RenderEntryJson(const ProcessEntry* entries, uint32_t count, const std::vector<RecordState>& states) {
  std::vector<std::wstring> items;
  for (uint32_t i = 0; i < count; ++i) items.push_back(EntryJson(entries[i], ShownParentUid(entries, count, i), StateAt(states, i)));
  return JsonArray(items) + L"\n";
}

std::wstring RenderEntryTable(const ProcessEntry* entries, uint32_t count, const std::vector<RecordState>& states) {
  TextTable t;
  t.AddColumn(L"#", TextTable::Align::Right);
  t.AddColumn(L"PID", TextTable::Align::Right);
  t.AddColumn(L"UID", TextTable::Align::Right);
  t.AddColumn(L"PPID", TextTable::Align::Right);
  t.AddColumn(L"PARENT UID", TextTable::Align::Right);
  t.AddColumn(L"EXITED");
  t.AddColumn(L"PATH");
  t.AddColumn(L"WORKING DIRECTORY");
  t.AddColumn(L"COMMAND LINE");
  for (uint32_t i = 0; i < count; ++i) {
    const ProcessEntry& e = entries[i];
    t.AddRow({std::to_wstring(i), std::to_wstring(e.ProcessId), std::to_wstring(e.ProcessUid),
              ParentPidText(e.ParentProcessId), ParentUidText(ShownParentUid(entries, count, i)),
              ExitedCell(StateAt(states, i)), FieldText(e.ProcessPath), FieldText(e.ProcessWorkDirectory),
              FieldText(e.ProcessCommandLine)});
  }
  return t.Render();
}

std::vector<ChainNode> ChainNodes(const ProcessEntry* entries, uint32_t count) {
  std::vector<ChainNode> out;
  for (uint32_t i = 0; i < count; ++i)
    out.push_back({entries[i].ProcessId, entries[i].ProcessUid, entries[i].ParentProcessId,
                   FieldText(entries[i].ProcessPath)});
  return out;
}

std::vector<std::pair<std::wstring, std::wstring>> DetailFields(const ProcessDetail& d) {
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

namespace procenv {

std::wstring RenderDetailJson(const ProcessDetail& d, const RecordState& state) {
  JsonObject o;
  o.Raw(L"ProcessId", JsonProcessId(d.ProcessId)).Raw(L"ProcessUid", JsonKey(d.ProcessUid));
  o.Raw(L"ParentProcessId", JsonProcessId(d.ParentProcessId));
  if (d.ParentProcessUid) o.Raw(L"ParentProcessUid", JsonKey(d.ParentProcessUid));
  else o.Null(L"ParentProcessUid");
  o.String(L"ProcessPath", FieldText(d.ProcessPath))
      .String(L"ProcessWorkDirectory", FieldText(d.ProcessWorkDirectory))
      .String(L"ProcessCommandLine", FieldText(d.ProcessCommandLine))
      .String(L"ProcessSignName", FieldText(d.ProcessSignName))
      .String(L"ProcessHash", FieldText(d.ProcessHash))
      .Raw(L"ProcessFileSize", JsonString(std::to_wstring(static_cast<int64_t>(d.ProcessFileSize))))
      .String(L"ProcessImpHash", FieldText(d.ProcessImpHash))
      .String(L"ProcessFileCreationTime", FieldText(d.ProcessFileCreationTime))
      .String(L"ProcessFileChangeTime", FieldText(d.ProcessFileChangeTime))
      .String(L"ProcessCreationTime", FieldText(d.ProcessCreationTime))
      .String(L"ParentProcessPath", FieldText(d.ParentProcessPath))
      .String(L"ParentProcessCommandLine", FieldText(d.ParentProcessCommandLine))
      .String(L"ParentProcessSignName", FieldText(d.ParentProcessSignName))
      .String(L"ParentProcessHash", FieldText(d.ParentProcessHash));
  AddState(o, state);
  return o.Text() + L"\n";
}

}  // namespace procenv
