// The module's fixed-size answers as text.
#include <gtest/gtest.h>

#include <cwchar>
#include <memory>

#include "host/result_format.h"
#include "text_lines.h"

using namespace procenv;

namespace {

// Only the array is passed, so the limit of 4 has to come from its type. A field filled to the
// last character has no terminator, and reading on to look for one would leave the array.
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
  EXPECT_EQ(Lines(RenderEntryTable(entries.get(), 2)),
            (std::vector<std::wstring>{
                L"#  PID   UID     PPID  PARENT UID  PATH           WORKING DIRECTORY  COMMAND LINE",
                L"0  300  1111      200           -  C:\\child.exe   C:\\work            child.exe --flag",
                L"1  200  2222  unknown     unknown  C:\\parent.exe",
            }));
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
}

}  // namespace
