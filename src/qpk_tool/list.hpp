// qpk list: the entries in index order, as a table or as JSON lines.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "qpk_tool/cli.hpp"
#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

struct ListOptions {
  std::filesystem::path archive;
  ListFilter filter;
  bool json = false;
};

// Adds `list` and its options to `app`, parsed into `options`.
CLI::App* add_list_command(CLI::App& app, ListOptions& options);
int run_list(const ListOptions& options, std::ostream& out, std::ostream& err);

// One line per entry that passes `filter`, in index order: a table under a header
// line, or one JSON entry object per line.
[[nodiscard]] std::expected<void, InspectError> print_list(const std::filesystem::path& archive,
                                                           const ListFilter& filter, bool json,
                                                           std::ostream& out);

}  // namespace qpk_tool
