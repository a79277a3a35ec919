#include "host/text_table.h"

#include <algorithm>

namespace procenv {

void TextTable::AddColumn(std::wstring header, Align align) { columns_.push_back({std::move(header), align}); }

void TextTable::AddRow(std::vector<std::wstring> cells) {
  // Render reads a cell for every column without checking, so add all columns before the first
  // row.
  cells.resize(columns_.size());
  rows_.push_back(std::move(cells));
}

std::wstring TextTable::Render() const {
  std::vector<size_t> width(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    width[c] = columns_[c].header.size();
    for (const auto& row : rows_) width[c] = std::max(width[c], row[c].size());
  }
  std::wstring out;
  auto emit = [&](const std::vector<std::wstring>& cells) {
    std::wstring line;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) line += L"  ";
      const size_t pad = width[c] - cells[c].size();
      if (columns_[c].align == Align::Right) line.append(pad, L' ');
      line += cells[c];
      if (columns_[c].align == Align::Left) line.append(pad, L' ');
    }
    while (!line.empty() && line.back() == L' ') line.pop_back();
    out += line;
    out += L'\n';
  };
  std::vector<std::wstring> headers;
  for (const auto& col : columns_) headers.push_back(col.header);
  emit(headers);
  for (const auto& row : rows_) emit(row);
  return out;
}

std::wstring RenderLabelled(const std::vector<std::pair<std::wstring, std::wstring>>& lines) {
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, l.first.size());
  std::wstring out;
  for (const auto& l : lines) {
    std::wstring line = l.first;
    line.append(width - l.first.size() + 2, L' ');
    line += l.second;
    while (!line.empty() && line.back() == L' ') line.pop_back();
    out += line;
    out += L'\n';
  }
  return out;
}

}  // namespace procenv
