// `qpk export`: graphics objects and setup models of an archive as glTF files, one
// entry to a named .glb or .gltf file, or many to NS_ID.glb files in a directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "qpk/reader.hpp"
#include "qpk_tool/commands.hpp"
#include "qpk_tool/gltf_export.hpp"

namespace qpk_tool {

// The scene of an entry of type 0x01 or 0x02; a setup's parts are read from
// `parts_ns` of the same archive → the scene, or why the entry cannot be exported.
[[nodiscard]] std::expected<GltfScene, InspectError> export_scene(const qpk::QpkReader& reader,
                                                                  const qpk::QpkIndexEntry& entry,
                                                                  std::string_view parts_ns);

// The file name of an entry in a bulk export: the namespace with every byte other
// than a letter, a digit, '.' or '-' turned into '_', then '_' and the id in hex.
std::string export_file_name(std::string_view ns, std::uint32_t file_id);

// Runs the command: writes the file(s), one summary line on `out`, a "Warning: "
// line on `err` for each warning. A bulk export goes on past an entry that fails,
// with an "Error: " line for it on `err` → whether every entry was exported. On a
// terminal, a bulk export draws a progress bar on standard error.
[[nodiscard]] std::expected<bool, InspectError> run_export(const ExportCommand& command,
                                                           std::ostream& out, std::ostream& err);

}  // namespace qpk_tool
