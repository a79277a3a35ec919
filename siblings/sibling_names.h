// The file names of the host product's sibling modules, found in this module's own folder.
#pragma once

namespace vex {

inline constexpr const wchar_t* kSignatureServiceModule = L"CertProbe.dll";
inline constexpr const wchar_t* kReportingServiceModule = L"outbox.dll";
inline constexpr const wchar_t* kSchedulingServiceModule = L"Taskrun.dll";
inline constexpr const wchar_t* kActionMonitorModule = L"actwatch.dll";
inline constexpr const wchar_t* kDigestServiceModule = L"Digestor.dll";

}  // namespace vex
