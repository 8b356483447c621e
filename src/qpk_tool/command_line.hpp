// The qpk program's command line: every command adds its own subcommand and
// options; this parses them into the chosen command's options and runs it.
#pragma once

#include <expected>
#include <ostream>
#include <string_view>
#include <variant>

#include "common/version.hpp"
#include "qpk_tool/diff.hpp"
#include "qpk_tool/export.hpp"
#include "qpk_tool/extract.hpp"
#include "qpk_tool/info.hpp"
#include "qpk_tool/list.hpp"
#include "qpk_tool/serve.hpp"
#include "qpk_tool/verify.hpp"

namespace qpk_tool {

inline constexpr std::string_view VERSION = common::PROJECT_VERSION;

using Command = std::variant<InfoOptions, ListOptions, ExtractOptions, VerifyOptions, DiffOptions,
                             ServeOptions, ExportOptions>;

// The command line → the chosen command's options, or the exit status once the
// parser has printed help or the version to `out` (0) or a usage error to `err` (2).
[[nodiscard]] std::expected<Command, int> parse_command_line(int argc, const char* const* argv,
                                                             std::ostream& out, std::ostream& err);

// Runs the command → its exit status (see each command's run function); a failure
// is one "Error: ..." line on `err`.
int run(const Command& command, std::ostream& out, std::ostream& err);

}  // namespace qpk_tool
