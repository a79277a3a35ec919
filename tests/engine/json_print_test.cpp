#include "tests/reference/styled_json.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <string>
#include <vector>

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string StyledOracle(const Json::Value& v) { return Json::StyledWriter().write(v); }
// A failed parse is recorded but does not stop the test, so the caller's comparison still runs on
// whatever was parsed. The false argument tells the reader not to collect comments.
Json::Value ParseBack(const std::string& text) {
  Json::Value v;
  Json::Reader reader;
  EXPECT_TRUE(reader.parse(text, v, false)) << reader.getFormattedErrorMessages();
  return v;
}
#pragma GCC diagnostic pop

// Only the two ids are numbers; the rest are strings, some empty, some with backslashes or quotes,
// so one record exercises both layout and escaping.
Json::Value ChainRecord(int pid, int parent) {
  Json::Value o;
  o["ProcessId"] = pid;
  o["ParentProcessId"] = parent;
  o["ProcessUid"] = "-1";
  o["ProcessPath"] = "C:\\Windows\\System32\\cmd.exe";
  o["ProcessWorkDirectory"] = "C:\\Users\\a\\";
  o["ProcessCommandLine"] = "cmd.exe /c \"echo hi\"";
  o["ProcessSignName"] = "";
  o["ProcessHash"] = "d41d8cd98f00b204e9800998ecf8427e";
  o["ProcessImpHash"] = "";
  o["ProcessFileCreationTime"] = "2024-01-02 03:04:05";
  o["ProcessFileChangeTime"] = "";
  o["ProcessCreationTime"] = "2024-01-02 03:04:06";
  o["ProcessFileSize"] = "123456";
  return o;
}

// Printable ASCII content: the layout must be the styled writer's to the byte.
TEST(JsonPrint, MatchesStyledWriterForPrintableContent) {
  std::vector<std::pair<const char*, Json::Value>> cases;
  cases.emplace_back("null root", Json::Value());
  cases.emplace_back("scalar root", Json::Value("x"));
  // 2147483648 does not fit a 32-bit int, so the smallest int is written as a subtraction that
  // stays within int.
  cases.emplace_back("negative int", Json::Value(-2147483647 - 1));
  cases.emplace_back("big uint", Json::Value(Json::UInt64(18446744073709551615ull)));
  cases.emplace_back("real", Json::Value(0.1));
  cases.emplace_back("bool", Json::Value(true));
  cases.emplace_back("empty array", Json::Value(Json::arrayValue));
  cases.emplace_back("empty object", Json::Value(Json::objectValue));
  {
    // A null value turns into an array at its first append.
    Json::Value chain;
    chain.append(ChainRecord(100, 4));
    chain.append(ChainRecord(4, -1));
    chain.append(ChainRecord(0, -1));
    cases.emplace_back("chain of three", chain);
  }
  {
    Json::Value shortArray;
    for (int i = 0; i < 5; ++i) shortArray.append(i);
    shortArray.append("ab");
    shortArray.append(Json::Value(Json::arrayValue));
    shortArray.append(Json::Value(Json::objectValue));
    cases.emplace_back("short inline array", shortArray);
  }
  {
    Json::Value longLine;  // few elements, but the line would pass the margin
    // Two quoted strings of 42 bytes plus 6 for brackets and separator make 90.
    longLine.append(std::string(40, 'a'));
    longLine.append(std::string(40, 'b'));
    cases.emplace_back("long line array", longLine);
  }
  // With 31 characters the line is 2 + 33 + 2 + 33 + 2 = 72 and stays inline; with 32 it is 74,
  // which reaches the styled writer's margin and must break.
  for (int content : {31, 32}) {  // "[ " + two quoted strings + ", " + " ]": 72 and 74 bytes
    Json::Value margin;
    margin.append(std::string(content, 'c'));
    margin.append(std::string(content, 'd'));
    cases.emplace_back(content == 32 ? "line at the margin" : "line below the margin", margin);
  }
  {
    Json::Value many;  // 25 elements: multi-line by count alone
    for (int i = 0; i < 25; ++i) many.append(i);
    cases.emplace_back("many elements", many);
  }
  {
    Json::Value nested;
    nested["a"]["b"]["c"] = 1;
    nested["a"]["list"].append(Json::Value(Json::objectValue));
    nested["a"]["list"].append(ChainRecord(1, 2));
    nested["z"].append(1);
    nested["z"].append(2);
    nested["m"] = Json::Value(Json::objectValue);
    nested["arr"].append(Json::Value(Json::arrayValue));
    // Fills the inner array just appended, so the outer one now holds a non-empty container.
    nested["arr"][0].append(7);
    cases.emplace_back("nested containers", nested);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(vex::PrintJson(c.second), StyledOracle(c.second));
  }
}

// Pins the layout as literal text, independent of the styled writer. Keys go in as b, a and come
// out as a, b because Json::Value keeps members sorted.
TEST(JsonPrint, OneRecordChainLayout) {
  Json::Value o;
  o["b"] = -1;
  o["a"] = "x";
  Json::Value root;
  root.append(o);
  EXPECT_EQ(vex::PrintJson(root),
            "[\n"
            "   {\n"
            "      \"a\" : \"x\",\n"
            "      \"b\" : -1\n"
            "   }\n"
            "]\n");
  EXPECT_EQ(vex::PrintJson(Json::Value()), "null\n");
}

TEST(JsonPrint, EscapesByteWise) {
  struct Case {
    const char* name;
    // Held as std::string with an explicit length where needed, since a plain literal would end at
    // an embedded zero.
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {"escape char upper-case hex", "\x1B", "\"\\u001B\""},
      {"other controls", std::string("\x01\x0B\x1F", 3), "\"\\u0001\\u000B\\u001F\""},
      {"embedded zero kept", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"slash and DEL unchanged", "/\x7F", "\"/\x7F\""},
      {"high bytes unchanged", "\x80\xA0\xFF", "\"\x80\xA0\xFF\""},
      {"code page 936 text", "\xD6\xD0\xCE\xC4", "\"\xD6\xD0\xCE\xC4\""},
      {"trail byte 0x5C without lead set", "\x95\x5C", "\"\x95\\\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vex::QuoteJsonString(c.in), c.out);
    Json::Value v(c.in);
    EXPECT_EQ(vex::PrintJson(v), c.out + "\n");
  }
}

TEST(JsonPrint, LeadBytesKeepTheirTrailByte) {
  vex::LeadByteSet lead;
  // 0xB1 falls between the two ranges, so the katakana case below has its backslash doubled.
  for (int b = 0x81; b <= 0x9F; ++b) lead.set(b);
  for (int b = 0xE0; b <= 0xFC; ++b) lead.set(b);
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // A lead byte shields a following 0x5C, but not a quote or control character, which would
  // otherwise break the JSON string. In the second case the first 0x5C is copied with its lead and
  // the next one, standing alone, is doubled.
  const std::vector<Case> cases = {
      {"trail 0x5C copied with its lead", "\x95\x5C", "\"\x95\x5C\""},
      {"pair then real backslash", "\x95\x5C\\", "\"\x95\x5C\\\\\""},
      {"single-byte katakana is no lead", "\xB1\\", "\"\xB1\\\\\""},
      {"lead byte last", "a\x95", "\"a\x95\""},
      {"lead before a quote still escapes it", "\x95\"", "\"\x95\\\"\""},
      {"lead before a control still escapes it", "\x95\n", "\"\x95\\n\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vex::QuoteJsonString(c.in, &lead), c.out);
  }
  // Keys go through the same escaping.
  Json::Value o;
  o["\x95\x5C"] = "\x95\x5C";
  EXPECT_EQ(vex::PrintJson(o, &lead), "{\n   \"\x95\x5C\" : \"\x95\x5C\"\n}\n");
}

TEST(JsonPrint, ParsesBackToEqualValues) {
  Json::Value root;
  Json::Value o;
  // The length 7 counts the bytes after escapes are resolved: three controls, tab, newline, quote
  // and backslash.
  o["ctl"] = std::string("\x01\x1B\x1F\t\n\"\\", 7);
  o["zero"] = std::string("a\0b", 3);
  o["high"] = "\x80\xFE\xFF";
  o["num"] = -5;
  o["\x1B key"] = "k";
  root.append(o);
  root.append(Json::Value(Json::arrayValue));
  const std::string text = vex::PrintJson(root);
  // Json::Value equality compares types as well as contents, so -5 must come back as an integer.
  EXPECT_EQ(ParseBack(text), root) << text;
}

}  // namespace
