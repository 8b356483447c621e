// qpk info: the archive's header and its entry statistics per namespace and type.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

struct InfoOptions {
  std::filesystem::path archive;
  bool json = false;
};

// Adds `info` and its options to `app`, parsed into `options`.
CLI::App* add_info_command(CLI::App& app, InfoOptions& options);
int run_info(const InfoOptions& options, std::ostream& out, std::ostream& err);

// Header fields, then entry counts, sizes and compression ratios per namespace and
// per type code, with totals.
[[nodiscard]] std::expected<void, InspectError> print_info(const std::filesystem::path& archive,
                                                           std::ostream& out);
// The same as one JSON object: the header, the rows per namespace and per type code,
// and the totals.
[[nodiscard]] std::expected<void, InspectError> print_info_json(
    const std::filesystem::path& archive, std::ostream& out);

}  // namespace qpk_tool
