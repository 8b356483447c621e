// The records a graphics object's meshes are built from: texture coordinates,
// vertices, polygons, and the two id-keyed containers that hold them (the vertex
// array and the polygon table). Both are ordered (sorted vectors), so writing walks
// the ids in ascending unsigned order and encoding the same object twice gives the
// same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "common/flat_map.hpp"
#include "dat/shared_types.hpp"

namespace dat {

struct Vec2Duv {
  float u = 0;
  float v = 0;
};

// A vertex; `uvs` holds exactly `num_uvs` entries, so code that edits one edits both.
struct SWVertex {
  std::uint16_t num_uvs = 0;
  Vector3 origin{};
  Vector3 normal{};
  std::vector<Vec2Duv> uvs{};
};

// A polygon of a mesh. `vertex_ids` holds `num_vertices` entries; each uv index list
// holds `num_vertices` entries when it is stored and is empty otherwise.
struct Polygon {
  static constexpr std::uint8_t NO_POS_UVS = 0x04;
  static constexpr std::uint8_t NO_NEG_UVS = 0x08;
  // The negative side carries its own uv indices only with this sides type.
  static constexpr std::int32_t SIDES_WITH_NEG_UVS = 2;

  std::uint8_t num_vertices = 0;
  std::uint8_t flags = 0;
  std::int32_t sides_type = 0;
  std::uint16_t pos_surface = 0;
  std::uint16_t neg_surface = 0;
  std::vector<std::int16_t> vertex_ids{};  // a negative id names no vertex
  std::vector<std::uint8_t> pos_uv_indices{};
  std::vector<std::uint8_t> neg_uv_indices{};

  bool stores_pos_uvs() const { return (flags & NO_POS_UVS) == 0; }
  bool stores_neg_uvs() const {
    return (flags & NO_NEG_UVS) == 0 && sides_type == SIDES_WITH_NEG_UVS;
  }
};

using VertexMap = common::FlatMap<std::uint16_t, SWVertex>;
using PolygonTable = common::FlatMap<std::uint16_t, Polygon>;

// The vertex array as stored: records follow only when the type is 1.
struct VertexArray {
  static constexpr std::uint32_t WITH_RECORDS = 1;

  std::uint32_t vertex_type = 0;
  VertexMap vertices{};
};

Vec2Duv read_vec2duv(Reader& in);
SWVertex read_sw_vertex(Reader& in);
Polygon read_polygon(Reader& in);
// The vertex array; a later record replaces an earlier one with the same id, and
// with a type other than 1 the count is read and ignored.
VertexArray read_vertex_array(Reader& in);
// The same with only each vertex's position kept: its normal, uv count and uvs are
// checked and left at zero and none, as pruning leaves them.
VertexArray read_vertex_positions(Reader& in);
// A compressed-u32 count of (u16 id, polygon) entries; a later id replaces an earlier one.
PolygonTable read_polygon_table(Reader& in);
// Moves past a polygon table without building it; it fails exactly where
// `read_polygon_table` would and otherwise ends where it ends.
void skip_polygon_table(Reader& in);

void write_vec2duv(Writer& out, const Vec2Duv& uv);
void write_sw_vertex(Writer& out, const SWVertex& vertex);
// Writes the stored counts, never ones recomputed from the lists.
void write_polygon(Writer& out, const Polygon& polygon);
// Writes the number of records held as the count; records only for type 1.
void write_vertex_array(Writer& out, std::uint32_t vertex_type, const VertexMap& vertices);
void write_polygon_table(Writer& out, const PolygonTable& table);

}  // namespace dat
