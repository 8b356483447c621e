/*
 * Collects rows of cells and prints them as an aligned table. The header is the first row, and an
 * empty row stands for a dashed rule. Column widths are measured only at print time, from every
 * row, so rows can be added in any order.
 */
#include "qpk_tool/text_table.hpp"

#include <algorithm>
#include <cassert>

#include <fmt/format.h>

namespace qpk_tool {

TextTable::TextTable(std::vector<std::string> header) {
  rows_.push_back(std::move(header));
}

void TextTable::add(std::vector<std::string> row) {
  assert(row.size() == rows_.front().size());
  rows_.push_back(std::move(row));
}

void TextTable::rule() {
  rows_.emplace_back();
}

void TextTable::print(std::ostream& out) const {
  // One width per header cell; add() asserts that no row has a different count.
  std::vector<std::size_t> widths(rows_.front().size(), 0);
  for (const auto& row : rows_) {
    for (std::size_t i = 0; i < row.size(); ++i)
      widths[i] = std::max(widths[i], row[i].size());
  }
  std::size_t line_width = 0;
  for (const std::size_t width : widths)
    line_width += width;
  // Two spaces go between each pair of columns. For example, widths 5 and 3 give a rule of 5 + 3 +
  // 2 = 10 dashes.
  line_width += 2 * (widths.size() - 1);
  for (const auto& row : rows_) {
    if (row.empty()) {
      out << std::string(line_width, '-') << '\n';
      continue;
    }
    // The first cell is padded on the right; each later cell is right-aligned behind its two-space
    // gap.
    std::string line = fmt::format("{:<{}}", row[0], widths[0]);
    for (std::size_t i = 1; i < row.size(); ++i)
      line += fmt::format("  {:>{}}", row[i], widths[i]);
    out << line << '\n';
  }
}

}  // namespace qpk_tool
