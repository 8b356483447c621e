// qpk diff: which entries two archives add, remove or change. Entries are matched
// by (namespace, file id); two entries are the same when their type, their pruned
// mark and their data are, however each side chose to store the data.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "qpk_tool/cli.hpp"
#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

struct DiffOptions {
  std::filesystem::path old_archive;
  std::filesystem::path new_archive;
  ListFilter filter;
  bool json = false;
  bool summary_only = false;
};

// Adds `diff` and its options to `app`, parsed into `options`.
CLI::App* add_diff_command(CLI::App& app, DiffOptions& options);
// Like diff(1): 0 when the archives hold the same content, 1 when they differ, 2
// when the comparison failed.
int run_diff(const DiffOptions& options, std::ostream& out, std::ostream& err);

// Compares the entries of the two archives that pass the options' filter: one line
// (or JSON object) per difference in index order, unless only the summary is
// wanted, then the summary per namespace and per type → whether the archives hold
// the same content.
[[nodiscard]] std::expected<bool, InspectError> diff_archives(const DiffOptions& options,
                                                              std::ostream& out);

}  // namespace qpk_tool
