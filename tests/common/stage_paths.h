// Where the tests find the staged module, tools and stand-ins. The build passes the staged
// folder as a Unix path; under Wine that folder is reached through drive Z:.
#pragma once

#include <cstdlib>
#include <string>

inline std::wstring UnixToWinePath(const std::string& unixPath) {
  std::wstring out = L"Z:";
  for (char c : unixPath) out += (c == '/') ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

// The staged deployment folder (no trailing backslash).
inline std::wstring StageDir() {
  const char* dir = std::getenv("VEX_STAGE_DIR");
  return dir ? UnixToWinePath(dir) : std::wstring();
}

inline std::wstring StagePath(const std::wstring& name) { return StageDir() + L"\\" + name; }

// The source tree, for fixtures kept beside the tests.
inline std::wstring SourceDir() {
  const char* dir = std::getenv("VEX_SOURCE_DIR");
  return dir ? UnixToWinePath(dir) : std::wstring();
}
