// Aligned plain-text tables for a terminal: columns padded to their widest cell, two blanks
// between columns, no trailing blanks. Widths are display widths: a wide (CJK) character takes
// two columns, a combining mark none.
#pragma once

#include <string>
#include <vector>

namespace procenv {

// The columns a terminal gives the text: UTF-16 pairs count once, East Asian wide and
// full-width characters twice, combining marks and zero-width characters not at all.
size_t DisplayWidth(const std::wstring& text);

class TextTable {
 public:
  enum class Align { Left, Right };

  void AddColumn(std::wstring header, Align align = Align::Left);
  // A row with fewer cells than columns is padded with empty cells; extra cells are an error
  // of the caller and are dropped.
  void AddRow(std::vector<std::wstring> cells);
  // Every line ends with "\n".
  std::wstring Render() const;

 private:
  struct Column {
    std::wstring header;
    Align align;
  };
  std::vector<Column> columns_;
  std::vector<std::vector<std::wstring>> rows_;
};

// Label/value lines with the values lined up after the longest label.
std::wstring RenderLabelled(const std::vector<std::pair<std::wstring, std::wstring>>& lines);

}  // namespace procenv
