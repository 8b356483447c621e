/*
 * Turns one archive entry into a glTF scene. export_scene rejects types other than graphics
 * objects and setup models, reads the entry's bytes and decodes them through decode. A graphics
 * object is converted on its own; a setup model is converted by gltf_from_setup, which receives a
 * callback that fetches each part through read_part from the parts namespace of the same reader.
 * Each failure comes back as an InspectError naming the entry.
 */
#include "qpk_tool/entry_scene.hpp"

#include <string>

#include <fmt/format.h>

#include "common/binary.hpp"
#include "dat/file_type.hpp"
#include "dat/file_type/gfx_obj.hpp"
#include "dat/file_type/setup_model.hpp"
#include "qpk_tool/labels.hpp"

namespace qpk_tool {
namespace {

using qpk::QpkIndexEntry;
using qpk::QpkReader;

// Decodes `bytes` as an `Asset` → the asset, or the decoder's message.
template <class Asset>
std::expected<Asset, std::string> decode(common::ByteSpan bytes) {
  // unpack consumes the asset from a reader positioned at the start of the entry's bytes.
  common::Reader in(bytes);
  auto asset = Asset::unpack(in);
  if (!asset) return std::unexpected(asset.error().message());
  return std::move(*asset);
}

// A setup's part from the archive: a graphics object of `parts_ns` that decodes.
std::expected<dat::GfxObj, std::string> read_part(const QpkReader& reader,
                                                  std::string_view parts_ns,
                                                  std::uint32_t part_id) {
  const QpkIndexEntry* entry = reader.find(parts_ns, part_id);
  if (entry == nullptr) return std::unexpected(fmt::format("not in {}", parts_ns));
  // A part id that names another type is refused before any read, so its bytes are never decoded
  // as a graphics object.
  if (entry->file_type != dat::DatFileType::GfxObj) {
    return std::unexpected(
        fmt::format("of type {}, not a graphics object (0x01)", type_text(entry->file_type)));
  }
  const auto bytes = reader.read(*entry);
  if (!bytes) return std::unexpected(bytes.error().message());
  auto object = decode<dat::GfxObj>(*bytes);
  if (!object) return std::unexpected("does not decode: " + object.error());
  return object;
}

}  // namespace

bool is_exportable(std::uint32_t file_type) {
  return file_type == dat::DatFileType::GfxObj || file_type == dat::DatFileType::Setup;
}

std::expected<gltf::GltfScene, InspectError> export_scene(const QpkReader& reader,
                                                          const QpkIndexEntry& entry,
                                                          std::string_view parts_ns) {
  const std::string label(entry.ns.label());
  // The type is checked before reading, so an entry that cannot be exported costs no archive read.
  if (!is_exportable(entry.file_type)) {
    return std::unexpected(InspectError::not_exportable(label, entry.file_id, entry.file_type));
  }
  const auto bytes = reader.read(entry);
  if (!bytes) return std::unexpected(InspectError::archive(bytes.error()));
  if (entry.file_type == dat::DatFileType::GfxObj) {
    const auto object = decode<dat::GfxObj>(*bytes);
    if (!object) {
      return std::unexpected(
          InspectError::undecodable(label, entry.file_id, "a graphics object", object.error()));
    }
    return gltf::gltf_from_gfx_obj(*object);
  }
  // Past the check above, Setup is the only other exportable type, so these bytes are decoded as a
  // setup model.
  const auto setup = decode<dat::SetupModel>(*bytes);
  if (!setup) {
    return std::unexpected(
        InspectError::undecodable(label, entry.file_id, "a setup model", setup.error()));
  }
  // The lambda holds `reader` and `parts_ns` by reference, so it may only be called while both are
  // alive.
  return gltf::gltf_from_setup(
      *setup, [&](std::uint32_t part_id) { return read_part(reader, parts_ns, part_id); });
}

}  // namespace qpk_tool
