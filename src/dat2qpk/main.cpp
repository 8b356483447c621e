// dat2qpk: strips one or more Asheron's Call DAT files into one QPK archive.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>
#ifdef DAT2QPK_SCALABLE_MALLOC
#include <oneapi/tbb/scalable_allocator.h>
#endif

#include "dat2qpk/logging.hpp"
#include "dat2qpk/options.hpp"
#include "dat2qpk/pipeline.hpp"

int main(int argc, char** argv) {
#ifdef DAT2QPK_SCALABLE_MALLOC
  // The allocator otherwise keeps freed batch buffers (up to 16 MiB each) in caches
  // for later batches; above this much in use it hands them back instead.
  scalable_allocation_mode(TBBMALLOC_SET_SOFT_HEAP_LIMIT, 16 * 1024 * 1024);
#endif
  dat2qpk::init_logging();

  const std::vector<std::string> words(argv, argv + argc);
  auto args = dat2qpk::parse_args(words, std::cout, std::cerr);
  if (!args) return args.error().status;

  const auto fail = [](const dat2qpk::ToolError& error) {
    fmt::print(stderr, "Error: {}\n", error.debug());
    return 1;
  };
  const auto options = dat2qpk::options_from_args(std::move(*args));
  if (!options) return fail(options.error());
  fmt::print(stdout, "🎨 quillmere-tools: starting the glow-up...\n");
  std::fflush(stdout);
  if (const auto converted = dat2qpk::run(*options); !converted) return fail(converted.error());
  fmt::print(stdout, "✨ Glow-up complete!\n");
  std::fflush(stdout);
  return 0;
}
