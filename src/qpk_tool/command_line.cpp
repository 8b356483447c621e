/*
 * Turns argv into one alternative of the Command variant and runs it. Each add_*_command call
 * registers a subcommand bound to its own options struct and returns that subcommand; after
 * parsing, the one marked as used selects which struct is returned. run then dispatches the
 * variant to the matching run_* function.
 */
#include "qpk_tool/command_line.hpp"

#include <algorithm>
#include <type_traits>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

namespace qpk_tool {

std::expected<Command, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err) {
  CLI::App app("Inspects, verifies and extracts QPK archives", "qpk");
  app.set_version_flag("-V,--version", fmt::format("qpk {}", VERSION));
  // Exactly one subcommand is required, which lets the chain below test the subcommands in order
  // and fall through to export without a check.
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::help);

  InfoOptions info;
  ListOptions list;
  ExtractOptions extract;
  VerifyOptions verify;
  DiffOptions diff;
  ServeOptions serve;
  ExportOptions export_options;
  // In the order the help lists them.
  const CLI::App* chosen[] = {
      add_info_command(app, info),
      add_list_command(app, list),
      add_extract_command(app, extract),
      add_verify_command(app, verify),
      add_diff_command(app, diff),
      add_serve_command(app, serve),
      add_export_command(app, export_options),
  };

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A mistyped command word leaves the command missing: name the word, not the gap.
    // (ExtrasError lists its words last to first.)
    auto unparsed = app.remaining();
    std::ranges::reverse(unparsed);
    // When no command word matched, CLI11 reports a missing subcommand; if words were left over,
    // as in "qpk lsit a.qpk", the error names those words instead.
    const int status = dynamic_cast<const CLI::RequiredError*>(&error) && !unparsed.empty()
                           ? app.exit(CLI::ExtrasError(unparsed), out, err)
                           : app.exit(error, out, err);
    // app.exit gives 0 for help and version and nonzero for real errors, which are all folded into
    // 2.
    return std::unexpected(status == 0 ? 0 : 2);
  }

  if (*chosen[0]) return info;
  if (*chosen[1]) return list;
  if (*chosen[2]) return extract;
  if (*chosen[3]) return verify;
  if (*chosen[4]) return diff;
  if (*chosen[5]) return serve;
  return export_options;
}

int run(const Command& command, std::ostream& out, std::ostream& err) {
  return std::visit(
      [&](const auto& options) {
        using T = std::decay_t<decltype(options)>;
        if constexpr (std::is_same_v<T, InfoOptions>) {
          return run_info(options, out, err);
        } else if constexpr (std::is_same_v<T, ListOptions>) {
          return run_list(options, out, err);
        } else if constexpr (std::is_same_v<T, ExtractOptions>) {
          return run_extract(options, out, err);
        } else if constexpr (std::is_same_v<T, VerifyOptions>) {
          return run_verify(options, out, err);
        } else if constexpr (std::is_same_v<T, DiffOptions>) {
          return run_diff(options, out, err);
        } else if constexpr (std::is_same_v<T, ServeOptions>) {
          return run_serve(options, out, err);
        } else {
          // A Command alternative without its own branch reaches this assertion and fails to
          // compile.
          static_assert(std::is_same_v<T, ExportOptions>);
          return run_export(options, out, err);
        }
      },
      command);
}

}  // namespace qpk_tool
