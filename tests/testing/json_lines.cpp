/*
 * Parses each line of text as JSON without exceptions, so a bad line adds a failure and a
 * discarded value while later lines still parse.
 */
#include "testing/json_lines.hpp"

#include <gtest/gtest.h>

#include "testing/text_lines.hpp"

namespace testing_support {

std::vector<nlohmann::json> json_lines_of(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const auto& line : lines_of(text)) {
    out.push_back(nlohmann::json::parse(line, nullptr, false));
    EXPECT_FALSE(out.back().is_discarded()) << "not JSON: " << line;
  }
  return out;
}

}  // namespace testing_support
