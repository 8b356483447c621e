// Random geometry records written straight from their wire layouts, in canonical
// form: ids unique and ascending, compressed counts in their shortest form, BSP
// codes that agree with the children that follow, nothing trailing. Reading and
// writing such an image back must reproduce it byte for byte.
//
// `Values` chooses what goes into the fields the codecs carry through unread: any
// bits, for round-trip tests, or what real assets hold, for the sample DATs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "common/binary.hpp"
#include "dat/file_type/bsp.hpp"

namespace datgen {

enum class Values {
  // Random bit patterns: NaN payloads, negative zero, unknown node codes, polygon
  // and vertex ids that name nothing.
  AnyBits,
  // Coordinates of a few metres on a coarse grid, unit normals and orientations,
  // texture coordinates in [0, 1], known node codes, dense ids, polygons that name
  // existing vertices and trees that name existing polygons: data that compresses
  // the way real assets do.
  Plausible,
};

// An asset image and the image its pruned re-encoding must be.
struct BuiltAsset {
  common::Bytes bytes;
  common::Bytes pruned;
};

struct BuiltPolygon {
  common::Bytes bytes;
  std::vector<std::int16_t> vertex_ids;
};

struct GfxObjShape {
  std::optional<std::uint32_t> id{};  // random when absent
  std::uint32_t other_flags = 0;      // bits besides 0x1, 0x2 and 0x8, carried through
  bool physics = true;
  bool drawing = true;
  bool trailing_id = false;
  bool vertex_records = true;  // vertex type 1; otherwise another type with count 0
  int surfaces = 2;
  int vertices = 10;
  int max_uvs = 2;  // with plausible values, every vertex has exactly this many
  int physics_polygons = 4;
  int drawing_polygons = 4;
  int tree_depth = 3;  // with plausible values, the trees follow the polygon counts
};

struct EnvCellShape {
  std::uint32_t other_flags = 0;      // bits besides 0x2 and 0x8, carried through
  std::optional<std::uint32_t> id{};  // random when absent
  bool stabs = false;
  bool trailing_id = false;
  int surfaces = 3;
  int portals = 2;
  int cell_refs = 4;
  int stab_count = 0;
  // With plausible values, portals and cell references name the cells 0x0100 to
  // 0x0100 + neighbour_cells - 1 of the same landblock (or the outside, 0xFFFF).
  int neighbour_cells = 0;
};

class GeometryBuilder {
 public:
  explicit GeometryBuilder(std::uint32_t seed, Values values = Values::AnyBits)
      : rng_(seed), plausible_(values == Values::Plausible) {}

  // One SWVertex with `num_uvs` texture coordinate pairs.
  common::Bytes vertex(int num_uvs);
  // One Polygon whose vertex ids come from `vertex_pool` (as signed 16-bit ids),
  // or name no vertex, or are -1.
  BuiltPolygon polygon(std::span<const std::uint16_t> vertex_pool);
  // A whole tree of the given kind, at most `max_depth` levels below the root.
  common::Bytes bsp_tree(dat::BspTreeKind kind, int max_depth);
  BuiltAsset gfx_obj(const GfxObjShape& shape);
  BuiltAsset env_cell(const EnvCellShape& shape);

  // Shapes with random counts and flags, small enough for many seeds.
  GfxObjShape random_gfx_obj_shape();
  EnvCellShape random_env_cell_shape();
  // A shape whose plausible object takes about `target_bytes` bytes: a drawing mesh
  // always, a physics mesh most of the time, one or two uv pairs per vertex.
  GfxObjShape plausible_gfx_obj_shape(std::size_t target_bytes);

 private:
  std::uint32_t next() { return static_cast<std::uint32_t>(rng_()); }
  // A value in [low, high].
  int between(int low, int high) { return std::uniform_int_distribution(low, high)(rng_); }
  bool chance(int percent) { return between(1, 100) <= percent; }
  // `count` ascending unique ids in [0, 0xFFFF].
  std::vector<std::uint16_t> ascending_ids(int count);
  void floats(common::Writer& out, int count);
  // A float on a grid of 1/256 in [-limit, limit], as exported meshes hold them.
  float coordinate(float limit);
  void unit_vector(common::Writer& out);
  void sphere(common::Writer& out);
  void frame(common::Writer& out, float limit);
  void bsp_node(common::Writer& out, dat::BspTreeKind kind, int depth_left);
  // A tree whose nodes split `polygons` in halves: physics leaves hold up to four of
  // them, drawing nodes a few each; now and then a portal node in a drawing tree.
  void plausible_bsp_node(common::Writer& out, dat::BspTreeKind kind,
                          std::span<const std::uint16_t> polygons);
  // Appends one polygon; returns the vertex ids it names.
  std::vector<std::int16_t> polygon(common::Writer& out,
                                    std::span<const std::uint16_t> vertex_pool);
  void polygon_ids(common::Writer& out, int count);
  // A polygon table; returns the vertex ids its polygons name.
  std::vector<std::int16_t> polygon_table(common::Writer& out, int count,
                                          std::span<const std::uint16_t> vertex_pool);

  std::mt19937 rng_;
  bool plausible_;
  std::uint32_t next_leaf_ = 0;
  int surface_count_ = 0;  // of the object being built, for the polygons' surface indices
};

}  // namespace datgen
