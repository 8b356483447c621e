// Splits a program's text output into lines for tests that compare it line by line.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

// The lines of `text`, without their line ends; a last line without one counts.
std::vector<std::string> lines_of(const std::string& text);

}  // namespace testing_support
