#include "dat2qpk/reencode.hpp"

#include <optional>

#include "dat/file_type.hpp"
#include "dat/file_type/env_cell.hpp"
#include "dat/file_type/gfx_obj.hpp"
#include "dat/file_type/setup_model.hpp"

namespace dat2qpk {

namespace {

// Decodes an `Asset` from the first byte, prunes it and encodes it into a fresh
// buffer; nullopt when decoding or encoding fails, whose error is of no use here:
// the entry is then stored as read. Bytes after the decoded record are dropped.
template <class Asset, class Prune>
std::optional<common::Bytes> reencode_as(common::ByteSpan bytes, Prune prune) {
  common::Reader in(bytes);
  auto asset = Asset::unpack(in);
  if (!asset) return std::nullopt;
  prune(*asset);
  common::Writer out;
  if (!asset->pack(out)) return std::nullopt;
  return out.take();
}

// Decoded already pruned: the drawing mesh and the vertex details that pruning
// drops are checked but never built.
std::optional<common::Bytes> reencode_gfx_obj(common::ByteSpan bytes) {
  common::Reader in(bytes);
  auto object = dat::GfxObj::unpack_pruned(in);
  if (!object) return std::nullopt;
  common::Writer out;
  if (!object->pack(out)) return std::nullopt;
  return out.take();
}

// An environment cell has no prune of its own: its pruned form is the cell
// without its surface list.
std::optional<common::Bytes> reencode_env_cell(common::ByteSpan bytes) {
  return reencode_as<dat::EnvCell>(bytes, [](dat::EnvCell& cell) { cell.surfaces.clear(); });
}

std::optional<common::Bytes> reencode_setup(common::ByteSpan bytes) {
  return reencode_as<dat::SetupModel>(bytes, [](dat::SetupModel& model) { model.prune(); });
}

}  // namespace

Reencoded reencode_pruned(std::uint32_t file_type, common::Bytes bytes) {
  auto reencoded = pruned_reencoding(file_type, bytes);
  if (!reencoded) return {.data = std::move(bytes), .pruned = false};
  return {.data = std::move(*reencoded), .pruned = true};
}

std::optional<common::Bytes> pruned_reencoding(std::uint32_t file_type, common::ByteSpan bytes) {
  std::optional<common::Bytes> reencoded;
  switch (file_type) {
    case dat::DatFileType::GfxObj:
      reencoded = reencode_gfx_obj(bytes);
      break;
    case dat::DatFileType::Setup:
      reencoded = reencode_setup(bytes);
      break;
    case dat::DatFileType::Environment:
    case dat::DatFileType::EnvCell:
      reencoded = reencode_env_cell(bytes);
      break;
    default:
      break;
  }
  return reencoded;
}

}  // namespace dat2qpk
