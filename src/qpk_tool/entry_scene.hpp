// An archive entry as a glTF scene, for `qpk export` and the server: a graphics
// object, or a setup model whose parts are read from the same archive.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "gltf/scene.hpp"
#include "qpk/reader.hpp"
#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

// Whether entries of `file_type` can be exported: graphics objects and setup models.
bool is_exportable(std::uint32_t file_type);

// The scene of an entry of type 0x01 or 0x02; a setup's parts are read from
// `parts_ns` of the same archive → the scene, or why the entry cannot be exported.
[[nodiscard]] std::expected<gltf::GltfScene, InspectError> export_scene(
    const qpk::QpkReader& reader, const qpk::QpkIndexEntry& entry, std::string_view parts_ns);

}  // namespace qpk_tool
