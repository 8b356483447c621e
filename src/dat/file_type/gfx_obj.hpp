// A graphics object: surface ids, a vertex array, an optional physics mesh, a
// center, an optional drawing mesh and an optional trailing id. `prune` reduces it
// to what the game's logic needs: the physics mesh and the vertex positions it uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "dat/file_type/bsp.hpp"
#include "dat/file_type/polygon.hpp"
#include "dat/shared_types.hpp"

namespace dat {

struct GfxObj {
  static constexpr std::uint32_t HAS_PHYSICS = 0x1;
  static constexpr std::uint32_t HAS_DRAWING = 0x2;
  static constexpr std::uint32_t HAS_TRAILING_ID = 0x8;

  std::uint32_t id = 0;
  std::uint32_t flags = 0;  // as read; the presence bits are recomputed on write
  std::vector<std::uint32_t> surfaces{};
  std::uint32_t vertex_type = 0;
  VertexMap vertices{};
  PolygonTable physics_polygons{};
  std::optional<BspNode> physics_bsp{};
  Vector3 center{};
  PolygonTable drawing_polygons{};
  std::optional<BspNode> drawing_bsp{};
  std::optional<std::uint32_t> trailing_id{};

  // Reads one object from the cursor's position; bytes after it are left unread.
  [[nodiscard]] static std::expected<GfxObj, BinError> unpack(Reader& in);
  // The object as `unpack` and then `prune` leave it, or a failure where `unpack`
  // fails (its error may differ); what pruning drops is checked but never built.
  [[nodiscard]] static std::expected<GfxObj, BinError> unpack_pruned(Reader& in);
  // Drops the drawing mesh, every vertex the physics polygons do not name, and the
  // normals and texture coordinates of the vertices that stay.
  void prune();
  // Appends the object; fails only when the surface list is too long for its count.
  [[nodiscard]] std::expected<void, BinError> pack(Writer& out) const;
};

}  // namespace dat
