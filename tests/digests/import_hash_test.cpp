#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "digests/import_hash.h"
#include "tests/reference/pe_image.h"
#include "digests/md5.h"
#include "digests/pe_builder.h"

namespace {

using fixture::ImportModule;
using fixture::PeBuilder;

std::string MD5(const std::string& text) { return Md5TextOf(text.data(), static_cast<uint32_t>(text.size())); }

// The hash text of an image, or "no hash".
std::string HashOf(const std::string& bytes) {
  std::istringstream in(bytes);
  // The marker survives only if the call leaves the text alone, so it tells a refusal from the
  // hash of an empty text.
  std::string text = "no hash";
  ImportHashOfStream(in, text);
  return text;
}

std::string TextOf(const std::vector<ImportModule>& modules, bool pe32plus = false) {
  PeBuilder b(pe32plus);
  b.AddImports(modules);
  std::istringstream in(b.Build());
  // Opening comes first because the import table is read out of the opened image; an image that is
  // rejected here throws and fails the test.
  pe::pe_image image = pe::open_image(in);
  return ImportText(pe::read_import_table(image));
}

TEST(ImportHash, WorkedExample) {
  const std::vector<ImportModule> modules = {
      {"KERNEL32.dll", {{"ExitProcess", 0}}},
      {"USER32.dll", {{"MessageBoxW", 0}, {"GetMessageW", 0}}},
      {"OLEAUT32.dll", {{"", 2}}},
  };
  // An entry with an empty name is imported by ordinal: 2 from OLEAUT32.dll is looked up as
  // SysAllocString, then lowered like the other names.
  const std::string expected = "kernel32.exitprocess,user32.messageboxw,user32.getmessagew,oleaut32.sysallocstring";
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    EXPECT_EQ(TextOf(modules, plus), expected);
    PeBuilder b(plus);
    b.AddImports(modules);
    EXPECT_EQ(HashOf(b.Build()), MD5(expected));
  }
}

// Only a final .dll, .ocx or .sys is cut, in either case, so "x.dll.mui" stays whole and
// "foo.bar.dll" keeps its inner dot. Lowering touches ASCII letters alone: the byte C4 stays while
// the Z after it becomes z.
TEST(ImportHash, ModuleNameNormalisation) {
  const struct {
    const char* stored;
    const char* item;
  } cases[] = {
      {"KERNEL32.DLL", "kernel32"}, {"foo.bar.dll", "foo.bar"}, {"MSVCRT", "msvcrt"},
      {"tool.exe", "tool.exe"},     {"x.dll.mui", "x.dll.mui"}, {"Drv.SYS", "drv"},
      {"ctl.Ocx", "ctl"},           {".dll", ""},               {"\xC4Z.dll", "\xC4z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(NormaliseModuleName(c.stored), c.item);
  }
}

// The table is chosen by the module name with its extension, whatever the case: "ws2_32" without
// ".dll" gets ord23, not socket. An ordinal in a gap, such as 302, or a module with no table falls
// back to "ord" and the number. Table names keep their capitals at this stage.
TEST(ImportHash, OrdinalNames) {
  const struct {
    const char* module;
    uint16_t ordinal;
    const char* name;
  } cases[] = {
      {"WSOCK32.dll", 23, "socket"},     {"ws2_32.dll", 100, "ord100"},
      {"oleaut32.dll", 444, "ord444"},   {"mfc42.dll", 5, "ord5"},
      {"ws2_32", 23, "ord23"},           {"WS2_32.DLL", 500, "WEP"},
      {"ws2_32.dll", 151, "__WSAFDIsSet"}, {"OleAut32.dll", 2, "SysAllocString"},
      {"oleaut32.dll", 302, "ord302"},   {"oleaut32.dll", 401, "OleLoadPictureEx"},
      {"oleaut32.dll", 443, "UnRegisterTypeLibForUser"}, {"oleaut32", 2, "ord2"},
      {"oleaut32.dll", 0, "ord0"},       {"kernel32.dll", 65535, "ord65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.module << " " << c.ordinal);
    EXPECT_EQ(OrdinalName(c.module, c.ordinal), c.name);
  }
}

// Every telling row, and exactly the listed ordinals present in each table.
TEST(ImportHash, OrdinalTablesHoldExactlyTheListedRows) {
  const struct {
    uint16_t ordinal;
    const char* name;
  } oleaut32[] = {{2, "SysAllocString"}, {6, "SysFreeString"}, {7, "SysStringLen"}, {8, "VariantInit"},
                  {9, "VariantClear"}, {144, "DllCanUnloadNow"}, {145, "DllGetClassObject"},
                  {146, "DispCallFunc"}, {151, "DllRegisterServer"}, {300, "DllUnregisterServer"},
                  {301, "OACreateTypeLib2"}, {303, "VarCyMul"}, {401, "OleLoadPictureEx"},
                  {411, "SafeArrayCreateVector"}, {443, "UnRegisterTypeLibForUser"}},
    ws2_32[] = {{1, "accept"}, {2, "bind"}, {3, "closesocket"}, {4, "connect"}, {16, "recv"}, {19, "send"},
                {20, "sendto"}, {23, "socket"}, {24, "GetAddrInfoW"}, {52, "gethostbyname"},
                {57, "gethostname"}, {97, "freeaddrinfo"}, {98, "getaddrinfo"}, {99, "getnameinfo"},
                {101, "WSAAsyncSelect"}, {111, "WSAGetLastError"}, {115, "WSAStartup"},
                {116, "WSACleanup"}, {151, "__WSAFDIsSet"}, {500, "WEP"}};
  for (const auto& row : oleaut32) EXPECT_EQ(OrdinalName("oleaut32.dll", row.ordinal), row.name);
  for (const auto& row : ws2_32) EXPECT_EQ(OrdinalName("ws2_32.dll", row.ordinal), row.name);

  auto present = [](const char* module, int ordinal) {
    // A row counts as present when the answer differs from the fallback text.
    return OrdinalName(module, static_cast<uint16_t>(ordinal)) != "ord" + std::to_string(ordinal);
  };
  auto in_runs = [](int o, std::initializer_list<std::pair<int, int>> runs) {
    for (const auto& r : runs)
      if (o >= r.first && o <= r.second) return true;
    return false;
  };
  int ole = 0, ws = 0;
  // The counter is an int because a 16-bit one would wrap from 0xFFFF to 0 and never end the loop.
  for (int o = 0; o <= 0xFFFF; ++o) {
    const bool ole_listed = in_runs(o, {{2, 301}, {303, 319}, {322, 323}, {325, 327}, {329, 349}, {360, 379},
                                        {401, 402}, {411, 443}});
    const bool ws_listed = in_runs(o, {{1, 99}, {101, 116}, {151, 151}, {500, 500}});
    ASSERT_EQ(present("oleaut32.dll", o), ole_listed) << o;
    ASSERT_EQ(present("ws2_32.dll", o), ws_listed) << o;
    ASSERT_EQ(present("wsock32.dll", o), ws_listed) << o;
    ole += ole_listed;
    ws += ws_listed;
  }
  // The totals guard the run lists themselves: 300 + 17 + 2 + 3 + 21 + 20 + 2 + 33 = 398 here, and
  // 99 + 16 + 1 + 1 = 117 below.
  EXPECT_EQ(ole, 398);
  EXPECT_EQ(ws, 117);
}

// Order and repeats are part of the hash, so nothing is sorted or merged, and a module without
// entries adds neither text nor a stray comma.
TEST(ImportHash, ImportTextCases) {
  const struct {
    const char* name;
    std::vector<ImportModule> modules;
    const char* text;
  } cases[] = {
      {"ordinal imports by table", {{"WSOCK32.dll", {{"", 23}}}, {"ws2_32.dll", {{"", 100}}}, {"mfc42.dll", {{"", 5}}}},
       "wsock32.socket,ws2_32.ord100,mfc42.ord5"},
      {"module listed twice", {{"a.dll", {{"F", 0}}}, {"b.dll", {{"G", 0}}}, {"A.DLL", {{"H", 0}}}},
       "a.f,b.g,a.h"},
      {"module without entries", {{"a.dll", {{"F", 0}}}, {"empty.dll", {}}, {"b.dll", {{"G", 0}}}}, "a.f,b.g"},
      {"only a module without entries", {{"empty.dll", {}}}, ""},
      {"high bytes unchanged", {{"\xC3\x89T\xC3\x89.dll", {{"F\xE9Z", 0}}}}, "\xC3\x89t\xC3\x89.f\xE9z"},
      {"duplicate functions kept", {{"k.dll", {{"F", 0}, {"F", 0}}}}, "k.f,k.f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(c.modules), c.text);
  }
}

TEST(ImportHash, TerminatorOnlyDirectoryAndNoDirectoryDiffer) {
  PeBuilder terminator(false);
  terminator.AddImports({});
  // This is the MD5 of no bytes: an import directory that lists nothing still has a hash.
  EXPECT_EQ(HashOf(terminator.Build()), "d41d8cd98f00b204e9800998ecf8427e");

  PeBuilder none(false);
  none.AddSection(std::string(0x20, 'x'));
  EXPECT_EQ(HashOf(none.Build()), "no hash");
}

TEST(ImportHash, NameImportWithAnEmptyNameCountsAsOrdinalZero) {
  PeBuilder b(false);
  b.AddImports({{"ws2_32.dll", {{"X", 0}}}});
  std::string bytes = b.Build();
  // Overwrite the name "X" with its terminator: the hint/name entry then holds an empty name.
  const size_t x = bytes.find(std::string("\0\0X\0", 4));
  ASSERT_NE(x, std::string::npos);
  bytes[x + 2] = '\0';
  EXPECT_EQ(HashOf(bytes), MD5("ws2_32.ord0"));
}

TEST(ImportHash, RejectedImageGivesNoHashAndLeavesTheTextAlone) {
  PeBuilder b(false);
  b.AddImports({{"a.dll", {{"F", 0}}}});
  std::string bytes = b.Build();
  // Breaks the "MZ" mark that an image has to start with.
  bytes[0] = 'X';
  EXPECT_EQ(HashOf(bytes), "no hash");
}

}  // namespace
