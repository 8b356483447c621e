// Random geometry records written straight from their wire layouts, in canonical
// form: ids unique and ascending, compressed counts in their shortest form, BSP
// codes that agree with the children that follow, nothing trailing. Reading and
// writing such an image back must reproduce it byte for byte. Floats are random
// bit patterns (NaN payloads and negative zero included).
#pragma once

#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "dat/binary.hpp"
#include "dat/file_type/bsp.hpp"

namespace testing_support {

// An asset image and the image its pruned re-encoding must be.
struct BuiltAsset {
  dat::Bytes bytes;
  dat::Bytes pruned;
};

struct BuiltPolygon {
  dat::Bytes bytes;
  std::vector<std::int16_t> vertex_ids;
};

struct GfxObjShape {
  std::uint32_t other_flags = 0;  // bits besides 0x1, 0x2 and 0x8, carried through
  bool physics = true;
  bool drawing = true;
  bool trailing_id = false;
  bool vertex_records = true;  // vertex type 1; otherwise another type with count 0
  int surfaces = 2;
  int vertices = 10;
  int max_uvs = 2;
  int physics_polygons = 4;
  int drawing_polygons = 4;
  int tree_depth = 3;
};

struct EnvCellShape {
  std::uint32_t other_flags = 0;  // bits besides 0x2 and 0x8, carried through
  bool stabs = false;
  bool trailing_id = false;
  int surfaces = 3;
  int portals = 2;
  int cell_refs = 4;
  int stab_count = 0;
};

class GeometryBuilder {
 public:
  explicit GeometryBuilder(std::uint32_t seed) : rng_(seed) {}

  // One SWVertex with `num_uvs` texture coordinate pairs.
  dat::Bytes vertex(int num_uvs);
  // One Polygon whose vertex ids come from `vertex_pool` (as signed 16-bit ids),
  // or name no vertex, or are -1.
  BuiltPolygon polygon(std::span<const std::uint16_t> vertex_pool);
  // A whole tree of the given kind, at most `max_depth` levels below the root.
  dat::Bytes bsp_tree(dat::BspTreeKind kind, int max_depth);
  BuiltAsset gfx_obj(const GfxObjShape& shape);
  BuiltAsset env_cell(const EnvCellShape& shape);

  // Shapes with random counts and flags, small enough for many seeds.
  GfxObjShape random_gfx_obj_shape();
  EnvCellShape random_env_cell_shape();

 private:
  std::uint32_t next() { return static_cast<std::uint32_t>(rng_()); }
  // A value in [low, high].
  int between(int low, int high) { return std::uniform_int_distribution(low, high)(rng_); }
  bool chance(int percent) { return between(1, 100) <= percent; }
  // `count` ascending unique ids in [0, 0xFFFF].
  std::vector<std::uint16_t> ascending_ids(int count);
  void floats(dat::Writer& out, int count);
  void bsp_node(dat::Writer& out, dat::BspTreeKind kind, int depth_left);
  // Appends one polygon; returns the vertex ids it names.
  std::vector<std::int16_t> polygon(dat::Writer& out, std::span<const std::uint16_t> vertex_pool);
  void polygon_ids(dat::Writer& out, int count);
  // A polygon table; returns the vertex ids its polygons name.
  std::vector<std::int16_t> polygon_table(dat::Writer& out, int count,
                                          std::span<const std::uint16_t> vertex_pool);

  std::mt19937 rng_;
};

}  // namespace testing_support
