// qpk extract: one entry's uncompressed data, to a file or to standard output.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

struct ExtractOptions {
  std::filesystem::path archive;
  std::string ns;
  std::uint32_t file_id = 0;
  std::optional<std::filesystem::path> output;
};

// Adds `extract` and its arguments to `app`, parsed into `options`.
CLI::App* add_extract_command(CLI::App& app, ExtractOptions& options);
int run_extract(const ExtractOptions& options, std::ostream& out, std::ostream& err);

// Writes the data of (ns, file_id) to `output`, or to `out` when there is none. A
// file left incomplete by a failure is removed.
[[nodiscard]] std::expected<void, InspectError> extract_entry(
    const std::filesystem::path& archive, std::string_view ns, std::uint32_t file_id,
    const std::optional<std::filesystem::path>& output, std::ostream& out);

}  // namespace qpk_tool
