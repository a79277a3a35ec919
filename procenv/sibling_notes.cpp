#include "procenv/sibling_notes.h"

#include "siblings/sibling_names.h"

namespace procenv {

const std::vector<SiblingNote>& SiblingNotes() {
  static const std::vector<SiblingNote> notes = {
      {vex::kSignatureServiceModule, L"signature service", L"every signer name stays empty", false},
      {vex::kReportingServiceModule, L"reporting service", L"nothing but a start-up trace line", false},
      {vex::kSchedulingServiceModule, L"scheduling service", L"nothing but a start-up trace line", false},
      {vex::kActionMonitorModule, L"action monitor",
       L"Init fails: the module hears of no process start or exit, and answers from its start-up enumeration only",
       true},
      {vex::kDigestServiceModule, L"digest service", L"MD5 digests and import hashes are computed by the module itself",
       false},
  };
  return notes;
}

std::wstring MissingSiblingLine(const SiblingNote& note, const std::wstring& folder) {
  return std::wstring(note.file) + L" (" + note.role + L") is missing from " + folder + L": " + note.costWhenMissing;
}

}  // namespace procenv
