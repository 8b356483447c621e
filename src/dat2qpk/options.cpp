/*
 * Defines the dat2qpk command line and turns what it parses into pipeline options. `make_command`
 * wires the positional paths, `--profile` and `--boot-landblock` into an `Args` that the caller
 * owns. `parse_args` runs that command and prints help, version or errors itself.
 * `options_from_args` then splits the paths into inputs and the output. `PROFILE_NAMES` is the
 * single table behind profile names, help text and lookup, and it is kept in the enum's
 * declaration order.
 */
#include "dat2qpk/options.hpp"

#include <algorithm>
#include <cassert>
#include <ostream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/error.hpp"
#include "common/text.hpp"

namespace dat2qpk {
namespace {

constexpr std::string_view ABOUT =
    "Strips one or more Asheron's Call DAT files into a namespace-aware QPK archive";
constexpr std::string_view PATHS_VALUE_NAME = "[NAMESPACE=]DAT ... QPK";
constexpr std::string_view PATHS_HELP =
    "Input DAT specs followed by the output QPK path. The last positional argument is always the "
    "output path. Use `namespace=path` for any input that needs an explicit namespace";
constexpr std::string_view PROFILE_HELP =
    "Archive profile to emit: pruned, full, micro, or boot. Defaults to full";
constexpr std::string_view BOOT_PROFILE_HELP =
    "Phase 5.0 obj 8 — bootstrap pack for the browser's manifest-mode resource source. See "
    "`StripperManifest::boot` for inclusion rules";
constexpr std::string_view BOOT_LANDBLOCK_HELP =
    "Boot landblock when `--profile boot`. Hex (`0xA9B4`, default Orlenvale). Ignored for other "
    "profiles";

struct ProfileNames {
  ArchiveProfile profile;
  std::string_view name;
  std::string_view debug_name;
  std::string_view help;  // empty when the value has no help of its own
};

// Row i must describe the profile whose enum value is i, because `names_of` indexes the table
// directly. Adding a profile means adding its row at the matching position.
constexpr ProfileNames PROFILE_NAMES[] = {
    {ArchiveProfile::Pruned, "pruned", "Pruned", ""},
    {ArchiveProfile::Full, "full", "Full", ""},
    {ArchiveProfile::Micro, "micro", "Micro", ""},
    {ArchiveProfile::Boot, "boot", "Boot", BOOT_PROFILE_HELP},
};

const ProfileNames& names_of(ArchiveProfile profile) {
  // The enum's value is used as the index: Micro is 2, so it gets the third row. The assert
  // catches a table whose order has drifted from the enum.
  const auto index = static_cast<std::size_t>(profile);
  assert(index < std::size(PROFILE_NAMES) && PROFILE_NAMES[index].profile == profile);
  return PROFILE_NAMES[index];
}

// Lists the profile names, with the help of those that have one, below the
// option's own help text.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_desc(const CLI::Option* option) const override {
    std::string text = CLI::Formatter::make_option_desc(option);
    // Only `--profile` gets the value list; every other option keeps the stock description.
    if (option->get_name() != "--profile") return text;
    text += "\nPossible values:";
    for (const auto& names : PROFILE_NAMES) {
      text += fmt::format("\n  - {}", names.name);
      // Boot is the only row with help text, so it is the only value shown with a colon and an
      // explanation.
      if (!names.help.empty()) text += fmt::format(": {}", names.help);
    }
    return text;
  }

  // The usage line names the positional values by their value name.
  std::string make_option_usage(const CLI::Option* option) const override {
    return option->get_type_name();
  }
};

std::string usage_of(const CLI::App& app) {
  return HelpFormatter().make_usage(&app, app.get_name());
}

}  // namespace

std::string_view profile_name(ArchiveProfile profile) {
  return names_of(profile).name;
}

std::string_view profile_debug_name(ArchiveProfile profile) {
  return names_of(profile).debug_name;
}

std::optional<ArchiveProfile> profile_from_name(std::string_view name) {
  for (const auto& names : PROFILE_NAMES) {
    if (names.name == name) return names.profile;
  }
  return std::nullopt;
}

InputArg InputArg::from_str(std::string_view text) {
  const auto split = text.find('=');
  // Examples: "=a.dat" and "ns=" both have no namespace and keep the whole text as the path.
  // "a=b=c" yields namespace "a" and path "b=c".
  if (split == std::string_view::npos || split == 0 || split + 1 == text.size()) {
    return {.ns = std::nullopt, .path = std::string(text)};
  }
  return {.ns = std::string(text.substr(0, split)), .path = std::string(text.substr(split + 1))};
}

std::unique_ptr<CLI::App> make_command(Args& args, std::string program) {
  auto app = std::make_unique<CLI::App>(std::string(ABOUT), std::move(program));
  app->formatter(std::make_shared<HelpFormatter>());
  app->set_version_flag("-V,--version", fmt::format("{} {}", COMMAND_NAME, COMMAND_VERSION),
                        "Print version information and exit");
  app->get_help_ptr()->description("Print help information and exit");

  app->add_option("paths", args.paths, std::string(PATHS_HELP))
      ->required()
      ->expected(2, -1)
      ->type_name(std::string(PATHS_VALUE_NAME));

  std::vector<std::string> names;
  for (const auto& profile_names : PROFILE_NAMES)
    names.emplace_back(profile_names.name);
  app->add_option_function<std::string>(
         "--profile",
         [&args](const std::string& name) {
           const auto profile = profile_from_name(name);
           assert(profile.has_value());  // the member check ran first
           args.profile = *profile;
         },
         std::string(PROFILE_HELP))
      ->check(CLI::IsMember(names).description(""))
      ->type_name("PROFILE")
      ->default_str(std::string(profile_name(ArchiveProfile::Full)));

  const CLI::Validator hex_u32(
      [](std::string& text) {
        auto value = common::parse_hex_u32(text);
        return value ? std::string() : std::move(value.error());
      },
      "");
  app->add_option_function<std::string>(
         "--boot-landblock",
         [&args](const std::string& text) {
           const auto value = common::parse_hex_u32(text);
           assert(value.has_value());  // the validator ran first
           // Any 32-bit value is accepted here; `manifest_for` keeps only the low 16 bits when
           // building the boot manifest.
           args.boot_landblock = *value;
         },
         std::string(BOOT_LANDBLOCK_HELP))
      ->check(hex_u32)
      ->type_name("BOOT_LANDBLOCK")
      ->default_str(fmt::format("0x{:X}", DEFAULT_BOOT_LANDBLOCK));
  return app;
}

std::expected<Args, ParseExit> parse_args(std::span<const std::string> argv, std::ostream& out,
                                          std::ostream& err) {
  // The program name is the file name of argv[0], so usage reads "dat2qpk" rather than a full
  // path. An empty argv or an empty file name falls back to COMMAND_NAME.
  std::string program = argv.empty() ? std::string(COMMAND_NAME)
                                     : std::filesystem::path(argv.front()).filename().string();
  if (program.empty()) program = COMMAND_NAME;

  Args args;
  const auto app = make_command(args, std::move(program));
  // Prints the message with the usage to `err` and ends with status 2, the same path taken for
  // parse errors and invalid UTF-8.
  const auto refuse = [&](std::string_view message) {
    err << "error: " << message << "\n\n"
        << usage_of(*app) << "\nFor more information, try '--help'.\n"
        << std::flush;
    return std::unexpected(ParseExit{.status = 2});
  };

  // The program name is skipped so that only user-typed arguments are checked and parsed.
  const auto values = argv.empty() ? argv : argv.subspan(1);
  if (!std::ranges::all_of(values,
                           [](const auto& value) { return common::is_valid_utf8(value); })) {
    return refuse("invalid UTF-8 was detected in one or more arguments");
  }
  // The parser takes its arguments last first.
  std::vector<std::string> reversed(values.rbegin(), values.rend());
  try {
    app->parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // `app->exit` prints help or the version to `out`; the caller gets status 0 and no `Args`.
    app->exit(e, out, err);
    return std::unexpected(ParseExit{.status = 0});
  } catch (const CLI::CallForAllHelp& e) {
    app->exit(e, out, err);
    return std::unexpected(ParseExit{.status = 0});
  } catch (const CLI::CallForVersion& e) {
    app->exit(e, out, err);
    return std::unexpected(ParseExit{.status = 0});
  } catch (const CLI::ParseError& e) {
    return refuse(e.what());
  }
  return args;
}

std::expected<Dat2QpkOptions, ToolError> options_from_args(Args args) {
  // A command that comes from `make_command` always has two or more paths, so this only guards
  // `Args` built some other way.
  if (args.paths.empty()) {
    return std::unexpected(
        ToolError::validation("dat2qpk requires at least one input and one output path"));
  }
  Dat2QpkOptions options{.inputs = {},
                         .output = std::filesystem::path(args.paths.back()),
                         .boot_landblock = args.boot_landblock,
                         .profile = args.profile};
  // The output path is removed before the loop, so it is never split at "=" even when its name
  // contains one.
  args.paths.pop_back();
  for (const auto& text : args.paths) {
    auto input = InputArg::from_str(text);
    options.inputs.push_back({.path = std::move(input.path), .ns = std::move(input.ns)});
  }
  return options;
}

}  // namespace dat2qpk
