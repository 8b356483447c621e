// The command line of dat2qpk: its definition, the split of each input argument
// into an optional namespace and a path, and the options handed to the pipeline.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/version.hpp"
#include "dat2qpk/tool_error.hpp"

namespace CLI {
class App;
}

namespace dat2qpk {

inline constexpr std::string_view COMMAND_NAME = "quillmere-tools";
inline constexpr std::string_view COMMAND_VERSION = common::PROJECT_VERSION;
// Orlenvale.
inline constexpr std::uint32_t DEFAULT_BOOT_LANDBLOCK = 0xA9B4;

// Which entries the archive keeps. The declaration order is the order in which
// the command line lists the names.
enum class ArchiveProfile : std::uint8_t { Pruned, Full, Micro, Boot };

inline constexpr std::array<ArchiveProfile, 4> ARCHIVE_PROFILES = {
    ArchiveProfile::Pruned, ArchiveProfile::Full, ArchiveProfile::Micro, ArchiveProfile::Boot};

// The command-line name: "pruned", "full", "micro" or "boot".
std::string_view profile_name(ArchiveProfile profile);
// The name shown in the summary line: "Pruned", "Full", "Micro" or "Boot".
std::string_view profile_debug_name(ArchiveProfile profile);
// The profile of a command-line name, matched case-sensitively.
std::optional<ArchiveProfile> profile_from_name(std::string_view name);

// One input as the pipeline receives it; the namespace is not validated yet.
struct DatInputSpec {
  std::filesystem::path path;
  std::optional<std::string> ns;

  friend bool operator==(const DatInputSpec&, const DatInputSpec&) = default;
};

// What the pipeline runs on.
struct Dat2QpkOptions {
  std::vector<DatInputSpec> inputs;  // in command-line order
  std::filesystem::path output;
  std::uint32_t boot_landblock = DEFAULT_BOOT_LANDBLOCK;
  ArchiveProfile profile = ArchiveProfile::Full;
};

// One input argument as typed: "[NAMESPACE=]DAT".
struct InputArg {
  std::optional<std::string> ns;
  std::string path;

  // Splits at the first "=" unless it is the first or the last character; nothing
  // is trimmed or validated. Cannot fail.
  static InputArg from_str(std::string_view text);

  friend bool operator==(const InputArg&, const InputArg&) = default;
};

// The parsed command line.
struct Args {
  std::vector<std::string> paths;  // input specs, then the output path
  ArchiveProfile profile = ArchiveProfile::Full;
  std::uint32_t boot_landblock = DEFAULT_BOOT_LANDBLOCK;
};

// The command definition, storing what it parses into `args` (which must outlive
// it). `program` is the name shown in usage lines.
std::unique_ptr<CLI::App> make_command(Args& args, std::string program);

// How parsing ended when it did not produce arguments: help and version (status 0)
// or a command-line error (status 2), already printed.
struct ParseExit {
  int status = 0;
};

// Parses `argv` (program name first). Help and version go to `out`; a parse error
// goes to `err` with the usage.
[[nodiscard]] std::expected<Args, ParseExit> parse_args(std::span<const std::string> argv,
                                                        std::ostream& out, std::ostream& err);

// Splits the parsed paths into inputs and the output (never split at "=").
[[nodiscard]] std::expected<Dat2QpkOptions, ToolError> options_from_args(Args args);

}  // namespace dat2qpk
