// Where the tests find the staged module, tools, stand-ins and fixtures: the folder
// VEX_STAGE_DIR names when it is set (the validation kit sets it), else the nearest folder
// "stage" holding the module above the test program itself. The build tree and the unpacked
// kit both have one (build/stage above build/win32/tests/x, stage beside tests in the kit), so
// the same programs run from either, under Wine or on Windows.
#pragma once

#include <windows.h>

#include <string>

// A folder given by a variable: a Windows path as it is, a Unix path (a script of the build
// tree) through Wine's drive Z:.
inline std::wstring FolderFromVariable(const std::wstring& value) {
  std::wstring out = value.rfind(L'/', 0) == 0 ? L"Z:" : L"";
  for (wchar_t c : value) out += (c == L'/') ? L'\\' : c;
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  return out;
}

// A variable of the environment as the system keeps it: wide, so that a folder named outside
// the code page arrives whole (the narrow environment turns such characters into '?').
inline std::wstring EnvironmentText(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(name, &value[0], static_cast<DWORD>(value.size()));
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminator when the buffer was short
  }
}

// The folder of this program (no trailing backslash).
inline std::wstring ProgramDir() {
  wchar_t path[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring dir(path, n);
  const size_t slash = dir.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash);
}

inline std::wstring FindStageDir() {
  const std::wstring dir = EnvironmentText(L"VEX_STAGE_DIR");
  if (!dir.empty()) return FolderFromVariable(dir);
  for (std::wstring at = ProgramDir(); !at.empty();) {
    const std::wstring candidate = at + L"\\stage";
    if (::GetFileAttributesW((candidate + L"\\VexProcessEnv.dll").c_str()) != INVALID_FILE_ATTRIBUTES) return candidate;
    const size_t slash = at.find_last_of(L'\\');
    if (slash == std::wstring::npos) break;
    at.resize(slash);
  }
  return std::wstring();
}

// The staged deployment folder (no trailing backslash); empty when there is none.
inline std::wstring StageDir() {
  static const std::wstring dir = FindStageDir();
  return dir;
}

inline std::wstring StagePath(const std::wstring& name) { return StageDir() + L"\\" + name; }
