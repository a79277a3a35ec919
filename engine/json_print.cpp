#include "engine/json_print.h"

namespace vex {
namespace {

// Trail bytes of every double-byte code page lie at 0x40 and above, so a quote or a control
// byte is never taken as part of a character.
constexpr unsigned char kLowestTrailByte = 0x40;

// Bytes below 0x80 copied as they are.
struct PlainBytes {
  bool plain[0x80];
  constexpr PlainBytes() : plain() {
    for (int c = 0; c < 0x80; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

// Copied as it is, and never the start of a double-byte character.
bool IsPlain(unsigned c, const LeadByteSet* leadBytes) {
  if (c < 0x80) return kPlain.plain[c];
  return !(leadBytes && (*leadBytes)[c]);
}

void AppendEscaped(std::string& out, const char* bytes, size_t count, const LeadByteSet* leadBytes) {
  static const char kHex[] = "0123456789ABCDEF";
  // Grown ahead, and only ever grown: a reserve to a smaller size would reallocate.
  if (out.capacity() < out.size() + count + 2) out.reserve(2 * (out.size() + count + 2));
  for (size_t i = 0; i < count; ++i) {
    // Runs of plain bytes in one piece: most texts are nothing else.
    size_t run = i;
    while (run < count && IsPlain(static_cast<unsigned char>(bytes[run]), leadBytes)) ++run;
    if (run > i) {
      out.append(bytes + i, run - i);
      i = run;
      if (i == count) break;
    }
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (leadBytes && (*leadBytes)[c] && i + 1 < count &&
        static_cast<unsigned char>(bytes[i + 1]) >= kLowestTrailByte) {
      out += static_cast<char>(c);
      out += bytes[++i];
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, const char* bytes, size_t count, const LeadByteSet* leadBytes) {
  out += '"';
  AppendEscaped(out, bytes, count, leadBytes);
  out += '"';
}

bool AppendJsonAscii(std::string& out, const wchar_t* text, size_t count) {
  // One pass, written in place: room for the quotes and one byte a unit, more only for the
  // few units that are escaped.
  const size_t at = out.size();
  size_t end = at + count + 2;
  if (out.capacity() < end) out.reserve(2 * end);
  out.resize(end);
  size_t k = at;
  out[k++] = '"';
  for (size_t i = 0; i < count; ++i) {
    const unsigned c = static_cast<unsigned>(text[i]);
    if (c >= 0x80) {
      out.resize(at);
      return false;
    }
    if (kPlain.plain[c]) {
      out[k++] = static_cast<char>(c);
      continue;
    }
    static const char kHex[] = "0123456789ABCDEF";
    char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    size_t length = 6;
    switch (c) {
      case '"': escape[1] = '"'; length = 2; break;
      case '\\': escape[1] = '\\'; length = 2; break;
      case '\b': escape[1] = 'b'; length = 2; break;
      case '\f': escape[1] = 'f'; length = 2; break;
      case '\n': escape[1] = 'n'; length = 2; break;
      case '\r': escape[1] = 'r'; length = 2; break;
      case '\t': escape[1] = 't'; length = 2; break;
    }
    end += length - 1;
    if (out.capacity() < end) out.reserve(2 * end);
    out.resize(end);
    for (size_t j = 0; j < length; ++j) out[k++] = escape[j];
  }
  out[k++] = '"';
  return true;
}

std::string QuoteJsonString(const std::string& bytes, const LeadByteSet* leadBytes) {
  std::string out;
  out.reserve(bytes.size() + 2);
  AppendJsonString(out, bytes.data(), bytes.size(), leadBytes);
  return out;
}

}  // namespace vex
