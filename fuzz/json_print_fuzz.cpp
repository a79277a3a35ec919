// Builds a value from the input (arrays of objects of string members, with a few numbers and
// nested containers), prints it and checks: the text parses back to an equal value, it matches
// the styled writer whenever every string is printable ASCII, and with a lead-byte set the text
// still parses back as a code-page-aware reader sees it.
#include <json/reader.h>
#include <json/writer.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/reference/styled_json.h"
#include "fuzz/fuzz_input.h"

namespace {

class Input : public FuzzInput {
 public:
  using FuzzInput::FuzzInput;
  std::string Text() {
    const size_t len = Byte() % 48;
    std::string s;
    for (size_t i = 0; i < len && !Done(); ++i) s += static_cast<char>(Byte());
    return s;
  }
};

bool Printable(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

Json::Value Build(Input& in, int depth, bool& printable) {
  const uint8_t kind = in.Byte();
  switch (depth > 3 ? kind % 3 : kind % 6) {
    case 0: {
      std::string s = in.Text();
      printable = printable && Printable(s);
      return Json::Value(s);
    }
    case 1: return Json::Value(static_cast<Json::Int>(static_cast<int8_t>(in.Byte())) * 1000003);
    case 2: return Json::Value();
    case 3: {  // an object of members
      Json::Value o(Json::objectValue);
      const int n = in.Byte() % 16;
      for (int i = 0; i < n && !in.Done(); ++i) {
        std::string key = in.Text();
        printable = printable && Printable(key);
        o[key] = Build(in, depth + 1, printable);
      }
      return o;
    }
    default: {  // an array
      Json::Value a(Json::arrayValue);
      const int n = in.Byte() % 32;
      for (int i = 0; i < n && !in.Done(); ++i) a.append(Build(in, depth + 1, printable));
      return a;
    }
  }
}

const vex::LeadByteSet& Lead() {
  static const vex::LeadByteSet lead = [] {
    vex::LeadByteSet s;
    for (int b = 0x81; b <= 0xFE; ++b) s.set(b);
    return s;
  }();
  return lead;
}

bool PairAt(const std::string& s, size_t i) {
  return Lead()[static_cast<unsigned char>(s[i])] && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x40;
}

// What a code-page conversion can produce: every lead byte has its trail byte.
std::string MakeValid(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (PairAt(s, i)) {
      out.append(s, i, 2);
      ++i;
    } else if (!Lead()[static_cast<unsigned char>(s[i])]) {
      out += s[i];
    }
  }
  return out;
}

std::string Pairs(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (PairAt(s, i)) {
      out += "@@";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

Json::Value MapStrings(const Json::Value& v, std::string (*f)(const std::string&)) {
  if (v.isString()) return Json::Value(f(v.asString()));
  if (v.isArray()) {
    Json::Value a(Json::arrayValue);
    for (const Json::Value& e : v) a.append(MapStrings(e, f));
    return a;
  }
  if (v.isObject()) {
    Json::Value o(Json::objectValue);
    for (const std::string& name : v.getMemberNames()) o[f(name)] = MapStrings(v[name], f);
    return o;
  }
  return v;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void CheckParsesBack(const std::string& text, const Json::Value& expected) {
  Json::Value back;
  Json::Reader reader;
  if (!reader.parse(text, back, false) || !(back == expected)) std::abort();
}

std::string Styled(const Json::Value& v) { return Json::StyledWriter().write(v); }
#pragma GCC diagnostic pop

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  bool printable = true;
  const Json::Value root = Build(in, 0, printable);

  const std::string text = vex::PrintJson(root);
  if (text.empty() || text.back() != '\n') std::abort();
  CheckParsesBack(text, root);
  if (printable && text != Styled(root)) std::abort();

  // Under a double-byte lead set, a reader that decodes characters as the code page does (each
  // lead/trail pair seen as one unit, here "@@") must get the same values back.
  const Json::Value valid = MapStrings(root, MakeValid);
  const std::string dbcs = vex::PrintJson(valid, &Lead());
  CheckParsesBack(Pairs(dbcs), MapStrings(valid, Pairs));
  return 0;
}
