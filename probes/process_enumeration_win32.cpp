#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>
#include <wbemidl.h>

#include <utility>

#include "probes/process_enumeration.h"
#include "probes/wmi_rows.h"
#include "support/trace_streams.h"

namespace {

// The locator by the system's own identifiers (wbemuuid): CLSID_WbemLocator is
// {4590F811-1D3A-11D0-891F-00AA004B2E24}, IID_IWbemLocator {DC12A687-737F-11CF-884D-00AA004B2E24}.

constexpr wchar_t kNamespace[] = L"ROOT\\CIMV2";
constexpr wchar_t kQueryLanguage[] = L"WQL";
constexpr wchar_t kQuery[] =
    L"SELECT ProcessId,ParentProcessId,CommandLine,ExecutablePath,CreationDate FROM Win32_Process";
constexpr LONG kQueryFlags = WBEM_FLAG_FORWARD_ONLY;  // 0x20
// With no time limit, Next blocks until an object, the end or an error arrives, so a slow provider
// cannot cut the list short with a timeout.
constexpr LONG kNextWait = static_cast<LONG>(WBEM_INFINITE);

// Owns one COM reference.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Releases the held reference first, because the callee overwrites the pointer without looking
  // at it.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// WMI methods take BSTRs, which carry a length prefix that a plain wide literal lacks.
class Bstr {
 public:
  explicit Bstr(const wchar_t* text) : b_(::SysAllocString(text)) {}
  ~Bstr() { ::SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

class Variant {
 public:
  Variant() { ::VariantInit(&v_); }
  ~Variant() { ::VariantClear(&v_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  // Clearing leaves VT_EMPTY, so a Get that fails without writing reads as no value.
  VARIANT* put() {
    ::VariantClear(&v_);
    return &v_;
  }
  const VARIANT& get() const { return v_; }

 private:
  VARIANT v_;
};

// COM for the length of one enumeration; balanced only when this call's initialisation took.
class ComApartment {
 public:
  ComApartment() : hr_(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComApartment() {
    // S_FALSE, COM already initialised on this thread, counts as success and needs its own
    // CoUninitialize; RPC_E_CHANGED_MODE does not.
    if (SUCCEEDED(hr_)) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT hr_;
};

bool ReadUInt32(const VARIANT& v, uint32_t& out) {
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return false;
    case VT_I4:
    case VT_INT:
      // WMI hands uint32 properties over as signed VT_I4, so an id above 0x7FFFFFFF arrives
      // negative; the cast restores it, -2 becoming 4294967294.
      out = static_cast<uint32_t>(v.lVal);
      return true;
    case VT_UI4:
    case VT_UINT:
      out = v.ulVal;
      return true;
    default: {
      VARIANT converted;
      ::VariantInit(&converted);
      // Other types are converted, for example the string "1234" to 1234. The VT_UI4 result owns
      // no memory, so it needs no VariantClear.
      if (FAILED(::VariantChangeType(&converted, const_cast<VARIANT*>(&v), 0, VT_UI4))) return false;
      out = converted.ulVal;
      return true;
    }
  }
}

bool ReadText(const VARIANT& v, std::wstring& out) {
  if (v.vt != VT_BSTR) return false;
  // A null BSTR is a valid empty string. Taking the length from SysStringLen keeps embedded zeros.
  out = v.bstrVal ? std::wstring(v.bstrVal, ::SysStringLen(v.bstrVal)) : std::wstring();
  return true;
}

}  // namespace

WmiProcessRow ZuWmiRowFromProperties(const VARIANT& processId, const VARIANT& commandLine,
                                     const VARIANT& executablePath, const VARIANT& parentProcessId) {
  WmiProcessRow row;
  if (ReadUInt32(processId, row.ProcessId)) {
    // These names must be set before ExecutablePath is read: a VT_NULL path leaves them standing,
    // while a real string replaces them.
    if (row.ProcessId == 0) row.ExecutablePath = L"System Idle Process";
    if (row.ProcessId == 4 || row.ProcessId == 8) row.ExecutablePath = L"System";
  }
  ReadText(commandLine, row.CommandLine);
  ReadText(executablePath, row.ExecutablePath);
  ReadUInt32(parentProcessId, row.ParentProcessId);
  return row;
}

int ZuEnumProcessForWmi(std::vector<WmiProcessRow>& rows) {
  ComApartment apartment;
  // Fails harmlessly when the host has set COM security already.
  ::CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT, RPC_C_IMP_LEVEL_IMPERSONATE, nullptr,
                         EOAC_NONE, nullptr);

  // Declared in the reverse of their release order: enumerator, services, locator.
  ComRef<IWbemLocator> locator;
  ComRef<IWbemServices> services;
  ComRef<IEnumWbemClassObject> enumerator;
  ::CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                     reinterpret_cast<void**>(locator.put()));
  if (!locator) return 0;
  Bstr ns(kNamespace);
  locator->ConnectServer(ns.get(), nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put());
  if (!services) return 0;
  Bstr language(kQueryLanguage);
  Bstr query(kQuery);
  services->ExecQuery(language.get(), query.get(), kQueryFlags, nullptr, enumerator.put());
  if (!enumerator) return 0;

  // Rows go to a list of our own first, so a failure part-way leaves the caller's untouched.
  std::vector<WmiProcessRow> walked;
  for (;;) {
    ComRef<IWbemClassObject> object;
    ULONG returned = 0;
    if (enumerator->Next(kNextWait, 1, object.put(), &returned) != WBEM_S_NO_ERROR || !object) break;
    Variant processId, commandLine, executablePath, parentProcessId;
    object->Get(L"ProcessId", 0, processId.put(), nullptr, nullptr);
    object->Get(L"CommandLine", 0, commandLine.put(), nullptr, nullptr);
    object->Get(L"ExecutablePath", 0, executablePath.put(), nullptr, nullptr);
    object->Get(L"ParentProcessId", 0, parentProcessId.put(), nullptr, nullptr);
    object.reset();
    walked.push_back(
        ZuWmiRowFromProperties(processId.get(), commandLine.get(), executablePath.get(), parentProcessId.get()));
  }
  rows.insert(rows.end(), walked.begin(), walked.end());
  return 1;
}

uint32_t ZuEnumProcessForApi(uint32_t* ids, uint32_t& size) {
  DWORD filled = 0;
  BOOL listed = FALSE;
  if (!ids && size != 0) {
    ::SetLastError(ERROR_INVALID_PARAMETER);  // the system would write through the null buffer
  } else {
    listed = ::EnumProcesses(reinterpret_cast<DWORD*>(ids), size, &filled);
  }
  if (!listed) {
    // Read before tracing, which could itself change the last error.
    DWORD error = ::GetLastError();
    g_TraceStartup << L"Fail to enum process, Error:" << error;
    size = 0;
    return 0;
  }
  // EnumProcesses does not say when the buffer was too small. If size comes back unchanged, ids
  // may be missing and a larger buffer is needed; 4096 bytes filled out of 4096 gives 1024 ids,
  // perhaps not all.
  size = filled;
  return filled / 4;
}
