// Reads a program's JSON lines output with a real JSON parser, for tests that
// compare what it says rather than how it is spelled.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// Each line of `text` parsed as JSON; a line that does not parse fails the test
// (and stands as a discarded value).
std::vector<nlohmann::json> json_lines_of(const std::string& text);

}  // namespace testing_support
