// qpk export: graphics objects and setup models of an archive as glTF files, one
// entry to a named .glb or .gltf file, or many to NS_ID.glb files in a directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>

#include "qpk_tool/cli.hpp"
#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

// One entry to a .glb or .gltf file, or, with `out_dir`, every graphics object and
// setup model that passes `filter` to a .glb file each.
struct ExportOptions {
  std::filesystem::path archive;
  std::string ns;
  std::uint32_t file_id = 0;
  std::filesystem::path output;
  std::optional<std::filesystem::path> out_dir;
  ListFilter filter;
  // Where a setup's parts are looked up.
  std::string parts_ns = "eor/portal";
};

// Adds `export` and its options to `app`, parsed into `options`.
CLI::App* add_export_command(CLI::App& app, ExportOptions& options);
int run_export(const ExportOptions& options, std::ostream& out, std::ostream& err);

// The file name of an entry in a bulk export: the namespace with every byte other
// than a letter, a digit, '.' or '-' turned into '_', then '_' and the id in hex.
std::string export_file_name(std::string_view ns, std::uint32_t file_id);

// Writes the file(s), one summary line on `out`, a "Warning: " line on `err` for
// each warning. A bulk export goes on past an entry that fails, with an "Error: "
// line for it on `err` → whether every entry was exported. When standard error is a
// terminal, a bulk export draws a progress bar on `err`.
[[nodiscard]] std::expected<bool, InspectError> export_entries(const ExportOptions& options,
                                                               std::ostream& out,
                                                               std::ostream& err);

}  // namespace qpk_tool
