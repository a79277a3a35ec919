// What the Windows benchmarks share: a set of real images of ordinary size from one folder,
// and a steady clock in microseconds.
#pragma once

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/handles.h"

namespace bench {

// Up to count DLLs of the folder between 256 KiB and 4 MiB, by name; total gets their bytes.
inline std::vector<std::wstring> Images(const std::wstring& folder, size_t count, uint64_t& total) {
  std::vector<std::pair<std::wstring, uint64_t>> found;
  WIN32_FIND_DATAW entry{};
  if (const FindHandle find{::FindFirstFileW((folder + L"\\*.dll").c_str(), &entry)}) {
    do {
      const uint64_t size = (uint64_t{entry.nFileSizeHigh} << 32) | entry.nFileSizeLow;
      if (size >= (256u << 10) && size <= (4u << 20)) found.emplace_back(folder + L"\\" + entry.cFileName, size);
    } while (::FindNextFileW(find.get(), &entry));
  }
  std::sort(found.begin(), found.end());
  if (found.size() > count) found.resize(count);
  std::vector<std::wstring> paths;
  total = 0;
  for (const auto& f : found) {
    paths.push_back(f.first);
    total += f.second;
  }
  return paths;
}

inline double Micros() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace bench
