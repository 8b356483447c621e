// qpk: inspects, verifies, extracts, compares, serves and exports QPK archives.
#include <iostream>

#include "qpk_tool/command_line.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  const auto command = qpk_tool::parse_command_line(argc, argv, std::cout, std::cerr);
  if (!command) return command.error();
  return qpk_tool::run(*command, std::cout, std::cerr);
}
