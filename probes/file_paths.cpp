// Which image paths are looked up at all: a path arrives from outside with the event.
#include <cwctype>
#include <string>

#include "probes/file_attributes.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool StartsWith(const std::wstring& text, size_t at, const wchar_t* prefix) {
  return text.compare(at, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

}  // namespace

bool ZuIsPlainFullPath(const std::wstring& path) {
  // The long-path and device prefixes keep their own '?' and '.'.
  const bool prefixed = StartsWith(path, 0, L"\\\\?\\") || StartsWith(path, 0, L"\\\\.\\");
  const size_t rest = prefixed ? 4 : 0;
  // The system's lookups read all of these as wildcards, never as part of a name.
  if (path.find_first_of(L"*?<>\"", rest) != std::wstring::npos) return false;
  const size_t n = path.size() - rest;
  // A drive, its colon and a separator: "C:x.exe" is relative to that drive's current folder.
  if (n >= 3 && std::iswalpha(path[rest]) && path[rest + 1] == L':' && IsSeparator(path[rest + 2])) return true;
  if (prefixed) {
    return n > 4 && (StartsWith(path, rest, L"UNC\\") || StartsWith(path, rest, L"unc\\")) &&
           !IsSeparator(path[rest + 4]);
  }
  // A share: two separators, then the server's name.
  return n >= 3 && IsSeparator(path[0]) && IsSeparator(path[1]) && !IsSeparator(path[2]);
}
