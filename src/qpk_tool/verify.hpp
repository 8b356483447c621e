// qpk verify: the whole structure checked and every entry read back.
#pragma once

#include <expected>
#include <filesystem>
#include <ostream>

#include <CLI/CLI.hpp>

#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

struct VerifyOptions {
  std::filesystem::path archive;
  bool json = false;
};

// Adds `verify` and its options to `app`, parsed into `options`.
CLI::App* add_verify_command(CLI::App& app, VerifyOptions& options);
// 0 when the archive is intact, 1 when it is not or cannot be checked.
int run_verify(const VerifyOptions& options, std::ostream& out, std::ostream& err);

// Checks the structure and reads back every entry, one line per problem, then a
// summary and a line that says what was checked → whether the archive is intact.
[[nodiscard]] std::expected<bool, InspectError> verify_archive(const std::filesystem::path& archive,
                                                               std::ostream& out);
// The same as JSON lines: one object per problem, then a summary object.
[[nodiscard]] std::expected<bool, InspectError> verify_archive_json(
    const std::filesystem::path& archive, std::ostream& out);

}  // namespace qpk_tool
