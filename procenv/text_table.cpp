#include "procenv/text_table.h"

#include <stdint.h>

#include <algorithm>

namespace procenv {

namespace {

struct Range {
  uint32_t first, last;
};

bool InRanges(uint32_t c, const Range* ranges, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (c >= ranges[i].first && c <= ranges[i].last) return true;
  return false;
}

const Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};

const Range kWide[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// Pads `cell` to `width` display columns on the side `align` asks for.
void AppendPadded(std::wstring& line, const std::wstring& cell, size_t width, TextTable::Align align) {
  const size_t w = DisplayWidth(cell);
  const size_t pad = width > w ? width - w : 0;
  if (align == TextTable::Align::Right) line.append(pad, L' ');
  line += cell;
  if (align == TextTable::Align::Left) line.append(pad, L' ');
}

}  // namespace

size_t DisplayWidth(const std::wstring& text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      const uint32_t low = static_cast<uint32_t>(text[i + 1]);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      }
    }
    if (InRanges(c, kZeroWidth, sizeof kZeroWidth / sizeof kZeroWidth[0])) continue;
    width += InRanges(c, kWide, sizeof kWide / sizeof kWide[0]) ? 2 : 1;
  }
  return width;
}

void TextTable::AddColumn(std::wstring header, Align align) { columns_.push_back({std::move(header), align}); }

void TextTable::AddRow(std::vector<std::wstring> cells) {
  cells.resize(columns_.size());
  rows_.push_back(std::move(cells));
}

std::wstring TextTable::Render() const {
  std::vector<size_t> width(columns_.size());
  for (size_t c = 0; c < columns_.size(); ++c) {
    width[c] = DisplayWidth(columns_[c].header);
    for (const auto& row : rows_) width[c] = std::max(width[c], DisplayWidth(row[c]));
  }
  std::wstring out;
  auto emit = [&](const std::vector<std::wstring>& cells) {
    std::wstring line;
    for (size_t c = 0; c < cells.size(); ++c) {
      if (c > 0) line += L"  ";
      AppendPadded(line, cells[c], width[c], columns_[c].align);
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
  for (const auto& l : lines) width = std::max(width, DisplayWidth(l.first));
  std::wstring out;
  for (const auto& l : lines) {
    std::wstring line;
    AppendPadded(line, l.first, width + 2, TextTable::Align::Left);
    line += l.second;
    while (!line.empty() && line.back() == L' ') line.pop_back();
    out += line;
    out += L'\n';
  }
  return out;
}

}  // namespace procenv
