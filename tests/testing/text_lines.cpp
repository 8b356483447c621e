/*
 * Splits text with getline on '\n', so a trailing newline adds no empty line and a '\r' before it
 * stays in the line.
 */
#include "testing/text_lines.hpp"

#include <sstream>

namespace testing_support {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

}  // namespace testing_support
