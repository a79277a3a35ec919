// The module's fixed-size answers as text.
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>

#include "procenv/result_format.h"
#include "text_lines.h"

using namespace procenv;

namespace {

TEST(ProcenvResults, FieldTextStopsAtTheTerminatorOrTheCapacity) {
  wchar_t full[4] = {L'a', L'b', L'c', L'd'};  // no terminator inside the field
  EXPECT_EQ(FieldText(full), L"abcd");
  wchar_t cut[4] = {L'a', 0, L'c', L'd'};
  EXPECT_EQ(FieldText(cut), L"a");
}

TEST(ProcenvResults, EntryTableShowsEveryRecordField) {
  auto entries = std::make_unique<ProcessEntry[]>(2);
  entries[0].ProcessId = 300;
  entries[0].ProcessUid = 1111;
  entries[0].ParentProcessId = 200;
  entries[0].ParentProcessUid = 0;  // not filled by the lookup by id
  wcscpy(entries[0].ProcessPath, L"C:\\child.exe");
  wcscpy(entries[0].ProcessWorkDirectory, L"C:\\work");
  wcscpy(entries[0].ProcessCommandLine, L"child.exe --flag");
  entries[1].ProcessId = 200;
  entries[1].ProcessUid = 2222;
  entries[1].ParentProcessId = 0xFFFFFFFF;
  entries[1].ParentProcessUid = ~0ull;
  wcscpy(entries[1].ProcessPath, L"C:\\parent.exe");
  RecordState exited;
  exited.live = false;
  exited.exitTime = L"2024-03-05 11:30:00";
  // The parent key the lookup by id leaves unset is the next row's key; the parent row is exited.
  EXPECT_EQ(Lines(RenderEntryTable(entries.get(), 2, {RecordState(), exited})),
            (std::vector<std::wstring>{
                L"#  PID   UID     PPID  PARENT UID  EXITED               PATH           WORKING DIRECTORY  COMMAND LINE",
                L"0  300  1111      200        2222  -                    C:\\child.exe   C:\\work            child.exe --flag",
                L"1  200  2222  unknown     unknown  2024-03-05 11:30:00  C:\\parent.exe",
            }));
  EXPECT_EQ(RenderEntryJson(entries.get(), 2, {RecordState(), exited}),
            L"[{\"ProcessId\":300,\"ProcessUid\":\"1111\",\"ParentProcessId\":200,\"ParentProcessUid\":\"2222\","
            L"\"ProcessPath\":\"C:\\\\child.exe\",\"ProcessWorkDirectory\":\"C:\\\\work\","
            L"\"ProcessCommandLine\":\"child.exe --flag\",\"IsLive\":true},"
            L"{\"ProcessId\":200,\"ProcessUid\":\"2222\",\"ParentProcessId\":-1,\"ParentProcessUid\":\"-1\","
            L"\"ProcessPath\":\"C:\\\\parent.exe\",\"ProcessWorkDirectory\":\"\",\"ProcessCommandLine\":\"\","
            L"\"IsLive\":false,\"ExitTime\":\"2024-03-05 11:30:00\"}]\n");
  // The last row of a lookup by id has no next row: its parent key stays unknown.
  entries[1].ParentProcessUid = 0;
  EXPECT_EQ(ShownParentUid(entries.get(), 2, 1), 0u);
  EXPECT_EQ(StateText(RecordState()), L"running");
  EXPECT_EQ(StateText(exited), L"exited 2024-03-05 11:30:00");
  exited.exitTime.clear();
  EXPECT_EQ(StateText(exited), L"exited (time not known)");
}

TEST(ProcenvResults, DetailListsEveryFieldInLayoutOrder) {
  auto d = std::make_unique<ProcessDetail>();
  d->ProcessId = 8;
  d->ProcessUid = 77;
  d->ParentProcessId = 0xFFFFFFFF;
  d->ParentProcessUid = 66;
  d->ProcessFileSize = 4096;
  wcscpy(d->ProcessHash, L"0123456789abcdef0123456789abcdef");
  wcscpy(d->ParentProcessHash, L"fedcba9876543210fedcba9876543210");
  wcscpy(d->ProcessCreationTime, L"2024-03-05 07:08:09");
  auto fields = DetailFields(*d);
  std::vector<std::wstring> labels;
  for (const auto& f : fields) labels.push_back(f.first);
  EXPECT_EQ(labels, (std::vector<std::wstring>{
                        L"ProcessId", L"ProcessUid", L"ParentProcessId", L"ParentProcessUid", L"ProcessPath",
                        L"ProcessWorkDirectory", L"ProcessCommandLine", L"ProcessSignName", L"ProcessHash",
                        L"ProcessFileSize", L"ProcessImpHash", L"ProcessFileCreationTime", L"ProcessFileChangeTime",
                        L"ProcessCreationTime", L"ParentProcessPath", L"ParentProcessCommandLine",
                        L"ParentProcessSignName", L"ParentProcessHash"}));
  EXPECT_EQ(fields[2].second, L"unknown");
  EXPECT_EQ(fields[3].second, L"66");
  EXPECT_EQ(fields[8].second, L"0123456789abcdef0123456789abcdef");
  EXPECT_EQ(fields[9].second, L"4096");
  EXPECT_EQ(fields[13].second, L"2024-03-05 07:08:09");
  EXPECT_EQ(fields[17].second, L"fedcba9876543210fedcba9876543210");

  // The JSON form: every field under its name, the module's forms for keys and the size.
  const std::wstring json = RenderDetailJson(*d, RecordState());
  EXPECT_EQ(json.rfind(L"{\"ProcessId\":8,\"ProcessUid\":\"77\",\"ParentProcessId\":-1,\"ParentProcessUid\":\"66\",", 0), 0u);
  for (const auto& f : fields) {
    SCOPED_TRACE(std::string(f.first.begin(), f.first.end()));
    EXPECT_NE(json.find(L"\"" + f.first + L"\":"), std::wstring::npos);
  }
  EXPECT_NE(json.find(L"\"ProcessFileSize\":\"4096\""), std::wstring::npos);
  EXPECT_NE(json.find(L"\"ProcessCreationTime\":\"2024-03-05 07:08:09\""), std::wstring::npos);
  EXPECT_EQ(json.substr(json.size() - 15), L"\"IsLive\":true}\n");
}

}  // namespace
