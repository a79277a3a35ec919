#include "tests/reference/styled_json.h"

#include <json/writer.h>

#include <vector>

namespace vex {
namespace {

constexpr size_t kIndentSize = 3;
constexpr size_t kRightMargin = 74;

// Mirrors the styled layout: a value is written where the text stands, a container starts its
// own line unless the text already ends in the indentation or in " : ".
class StyledPrinter {
 public:
  explicit StyledPrinter(const LeadByteSet* leadBytes) : leadBytes_(leadBytes) {}

  std::string Print(const Json::Value& root) {
    WriteValue(root);
    doc_ += '\n';
    return std::move(doc_);
  }

 private:
  std::string Scalar(const Json::Value& v) const {
    switch (v.type()) {
      case Json::nullValue: return "null";
      case Json::intValue: return Json::valueToString(v.asLargestInt());
      case Json::uintValue: return Json::valueToString(v.asLargestUInt());
      case Json::realValue: return Json::valueToString(v.asDouble());
      case Json::booleanValue: return v.asBool() ? "true" : "false";
      case Json::stringValue: {
        const char* begin = nullptr;
        const char* end = nullptr;
        if (!v.getString(&begin, &end)) return "\"\"";
        return QuoteJsonString(std::string(begin, end), leadBytes_);
      }
      default: return std::string();
    }
  }

  void WriteValue(const Json::Value& v) {
    if (v.type() == Json::arrayValue) {
      WriteArray(v);
    } else if (v.type() == Json::objectValue) {
      WriteObject(v);
    } else {
      Push(Scalar(v));
    }
  }

  void WriteObject(const Json::Value& v) {
    const Json::Value::Members names = v.getMemberNames();
    if (names.empty()) {
      Push("{}");
      return;
    }
    WriteWithIndent("{");
    Indent();
    for (size_t i = 0; i < names.size(); ++i) {
      WriteWithIndent(QuoteJsonString(names[i], leadBytes_));
      doc_ += " : ";
      WriteValue(v[names[i]]);
      if (i + 1 < names.size()) doc_ += ',';
    }
    Unindent();
    WriteWithIndent("}");
  }

  void WriteArray(const Json::Value& v) {
    const Json::ArrayIndex size = v.size();
    if (size == 0) {
      Push("[]");
      return;
    }
    std::vector<std::string> inlined;
    if (IsMultiLine(v, inlined)) {
      WriteWithIndent("[");
      Indent();
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (!inlined.empty()) {
          WriteWithIndent(inlined[i]);
        } else {
          WriteIndent();
          WriteValue(v[i]);
        }
        if (i + 1 < size) doc_ += ',';
      }
      Unindent();
      WriteWithIndent("]");
    } else {
      std::string line = "[ ";
      for (Json::ArrayIndex i = 0; i < size; ++i) {
        if (i > 0) line += ", ";
        line += inlined[i];
      }
      line += " ]";
      Push(line);
    }
  }

  // An array goes on one line when it is short and holds no non-empty container; its
  // elements' texts are kept in `inlined` whenever they were worked out.
  bool IsMultiLine(const Json::Value& v, std::vector<std::string>& inlined) {
    const Json::ArrayIndex size = v.size();
    bool multi = static_cast<size_t>(size) * 3 >= kRightMargin;
    for (Json::ArrayIndex i = 0; i < size && !multi; ++i) {
      const Json::Value& child = v[i];
      multi = (child.isArray() || child.isObject()) && !child.empty();
    }
    if (multi) return true;
    size_t length = 4 + (static_cast<size_t>(size) - 1) * 2;
    inlined.reserve(size);
    for (Json::ArrayIndex i = 0; i < size; ++i) {
      const Json::Value& child = v[i];
      if (child.isArray()) {
        inlined.push_back("[]");
      } else if (child.isObject()) {
        inlined.push_back("{}");
      } else {
        inlined.push_back(Scalar(child));
      }
      length += inlined.back().size();
    }
    return length >= kRightMargin;
  }

  void Push(const std::string& text) { doc_ += text; }

  void WriteIndent() {
    if (!doc_.empty()) {
      const char last = doc_.back();
      if (last == ' ') return;  // already indented, or just after " : "
      if (last != '\n') doc_ += '\n';
    }
    doc_ += indent_;
  }

  void WriteWithIndent(const std::string& text) {
    WriteIndent();
    doc_ += text;
  }

  void Indent() { indent_.append(kIndentSize, ' '); }
  void Unindent() { indent_.resize(indent_.size() - kIndentSize); }

  const LeadByteSet* leadBytes_;
  std::string doc_;
  std::string indent_;
};

}  // namespace

std::string PrintJson(const Json::Value& root, const LeadByteSet* leadBytes) {
  return StyledPrinter(leadBytes).Print(root);
}

}  // namespace vex
