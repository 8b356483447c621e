// The tables the text commands print: the first column left-aligned, the others
// right-aligned, two spaces apart, with optional rules of dashes between rows.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace qpk_tool {

class TextTable {
 public:
  explicit TextTable(std::vector<std::string> header);

  // A row of as many cells as the header has.
  void add(std::vector<std::string> row);
  // A rule of dashes as wide as the table.
  void rule();
  void print(std::ostream& out) const;

 private:
  std::vector<std::vector<std::string>> rows_;  // an empty row is a rule
};

}  // namespace qpk_tool
