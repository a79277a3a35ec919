// What the module loses when a sibling module of the host product is missing from its folder.
#pragma once

#include <string>
#include <vector>

namespace procenv {

struct SiblingNote {
  const wchar_t* file;
  const wchar_t* role;
  const wchar_t* costWhenMissing;
  bool requiredToStart;
};

// The five siblings the module looks for beside itself, in the order it loads them.
const std::vector<SiblingNote>& SiblingNotes();

// "CertProbe.dll (signature service) is missing from FOLDER: signer names stay empty".
std::wstring MissingSiblingLine(const SiblingNote& note, const std::wstring& folder);

}  // namespace procenv
