// procenv's output split into lines, each checked to end with a line feed.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

inline std::vector<std::wstring> Lines(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find(L'\n', pos);
    EXPECT_NE(nl, std::wstring::npos) << "every line ends with a line feed";
    if (nl == std::wstring::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}
