// qpk: inspects, verifies and extracts QPK archives.
#include <iostream>

#include "tools/qpk_inspect.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const auto command = tools::qpk::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!command) return command.error();
  return tools::qpk::run(*command, std::cout, std::cerr);
}
