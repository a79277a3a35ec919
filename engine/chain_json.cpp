#include "engine/chain_json.h"

#include <stdint.h>

#include <string>

#include "support/codepage.h"

namespace {

// Decimal, as JsonCpp prints an integer and as "%I64d" prints a key (so all ones reads -1).
void AppendDecimal(std::string& out, int64_t value) {
  // Enough for the 19 digits of the largest magnitude, 2^63; the sign goes straight to out.
  char digits[24];
  size_t n = 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t, which has no positive counterpart,
  // from overflowing.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) out += '-';
  while (n > 0) out += digits[--n];
}

class ObjectWriter {
 public:
  ObjectWriter(const FlatChain& chain, size_t index, const vex::LeadByteSet* leadBytes, std::string& doc,
               std::string& bytes)
      : chain_(chain), index_(index), leadBytes_(leadBytes), doc_(doc), bytes_(bytes) {}

  void Number(const char* key, int32_t value) {
    Key(key);
    AppendDecimal(doc_, value);
    End();
  }
  // Written as a quoted string, and values from 2^63 up come out negative: 0xFFFFFFFFFFFFFFFE
  // prints as "-2".
  void Decimal(const char* key, uint64_t value) {
    Key(key);
    doc_ += '"';
    AppendDecimal(doc_, static_cast<int64_t>(value));
    doc_ += '"';
    End();
  }
  void Text(const char* key, TextField field) {
    Key(key);
    const wchar_t* text = chain_.Text(index_, field);
    const size_t length = chain_.Length(index_, field);
    // The fallback appends the whole text again, so it relies on a failed attempt leaving nothing
    // behind in the document.
    if (!vex::AppendJsonAscii(doc_, text, length)) {
      ToThreadAnsiInto(text, length, bytes_);
      vex::AppendJsonString(doc_, bytes_.data(), bytes_.size(), leadBytes_);
      ascii_ = false;
    }
    End();
  }
  // The last member has no comma.
  void Last() { doc_.pop_back(); doc_.pop_back(); doc_ += '\n'; }
  bool Ascii() const { return ascii_; }

 private:
  // Keys are not escaped, so they must be plain ASCII without quotes or backslashes.
  void Key(const char* key) {
    doc_ += "      \"";
    doc_ += key;
    doc_ += "\" : ";
  }
  void End() { doc_ += ",\n"; }

  const FlatChain& chain_;
  size_t index_;
  const vex::LeadByteSet* leadBytes_;
  std::string& doc_;
  std::string& bytes_;
  bool ascii_ = true;
};

}  // namespace

bool AddProcessJson(const FlatChain& chain, size_t index, const vex::LeadByteSet* leadBytes, std::string& doc,
                    std::string& bytes) {
  const FlatChain::Record& r = chain[index];
  doc += "   {\n";
  ObjectWriter o(chain, index, leadBytes, doc, bytes);
  // Sorted by key, as JsonCpp keeps an object's members.
  o.Number("ParentProcessId", static_cast<int32_t>(r.ParentProcessId));
  o.Text("ProcessCommandLine", TextField::CommandLine);
  o.Text("ProcessCreationTime", TextField::CreationTime);
  o.Text("ProcessFileChangeTime", TextField::FileChangeTime);
  o.Text("ProcessFileCreationTime", TextField::FileCreationTime);
  o.Decimal("ProcessFileSize", r.ProcessFileSize);
  o.Text("ProcessHash", TextField::Hash);
  o.Number("ProcessId", static_cast<int32_t>(r.ProcessId));
  o.Text("ProcessImpHash", TextField::ImpHash);
  o.Text("ProcessPath", TextField::Path);
  o.Text("ProcessSignName", TextField::SignName);
  o.Decimal("ProcessUid", r.ProcessUid);
  o.Text("ProcessWorkDirectory", TextField::WorkDirectory);
  o.Last();
  doc += "   }";
  return o.Ascii();
}

bool AppendChainJson(const FlatChain& chain, const vex::LeadByteSet* leadBytes, std::string& doc, std::string& bytes) {
  if (chain.Empty()) {
    doc += "null\n";
    return true;
  }
  bool ascii = true;
  doc += "[\n";
  for (size_t i = 0; i < chain.Size(); ++i) {
    ascii = AddProcessJson(chain, i, leadBytes, doc, bytes) && ascii;
    doc += i + 1 < chain.Size() ? ",\n" : "\n";
  }
  doc += "]\n";
  return ascii;
}
