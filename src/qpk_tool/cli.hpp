// What the commands share on the command line: the action a chosen command runs,
// the archive argument, hex values, namespace labels and entry filters.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>

#include "qpk/reader.hpp"

namespace qpk_tool {

// Which entries a command looks at: all, or those of one namespace and/or type.
struct ListFilter {
  std::optional<std::string> ns;
  std::optional<std::uint32_t> type;

  bool admits(const qpk::QpkIndexEntry& entry) const;
};

// The positional ARCHIVE argument, required.
CLI::Option* add_archive_argument(CLI::App& command, std::filesystem::path& archive);
// An option or argument that takes a 32-bit value in hex ("0x01" or "1") and hands
// it to `store`; a bad value is refused as the option's invalid value.
CLI::Option* add_hex_option(CLI::App& command, std::string name, std::string help,
                            std::function<void(std::uint32_t)> store);
// Refuses what is not a valid namespace label, with the archive format's reason.
const CLI::Validator& namespace_label();
// -n/--namespace and -t/--type into `filter`, with these help texts.
void add_filter_options(CLI::App& command, ListFilter& filter, std::string namespace_help,
                        std::string type_help);

}  // namespace qpk_tool
