// dat2qpk: strips one or more Asheron's Call DAT files into one QPK archive.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/logging.hpp"
#include "tools/options.hpp"
#include "tools/pipeline.hpp"

int main(int argc, char** argv) {
  tools::init_logging();

  // The program name is copied along with the arguments.
  const std::vector<std::string> words(argv, argv + argc);
  auto args = tools::parse_args(words, std::cout, std::cerr);
  // A parse result that ends the run carries its own exit status.
  if (!args) return args.error().status;

  // Every failure after parsing prints its debug text to stderr and exits with 1.
  const auto fail = [](const tools::ToolError& error) {
    fmt::print(stderr, "Error: {}\n", error.debug());
    return 1;
  };
  const auto options = tools::options_from_args(std::move(*args));
  if (!options) return fail(options.error());
  fmt::print(stdout, "🎨 quillmere-tools: starting the glow-up...\n");
  // Flushing puts the start line out before the conversion runs.
  std::fflush(stdout);
  if (const auto converted = tools::run(*options); !converted) return fail(converted.error());
  fmt::print(stdout, "✨ Glow-up complete!\n");
  std::fflush(stdout);
  return 0;
}
