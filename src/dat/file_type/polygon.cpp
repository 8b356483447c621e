/*
 * Reads and writes the mesh records of a graphics object: texture coordinates, vertices, polygons,
 * the vertex array and the polygon table. Readers take fields in stored order and collect id-keyed
 * entries into a vector that `from_read` turns into the map; writers walk the maps and emit the
 * same layout. A second path reads only vertex positions or skips a polygon table, so pruned
 * loading moves past the same bytes without keeping what pruning drops. Every loop stops once the
 * reader has failed, and an entry whose read failed is not kept.
 */
#include "dat/file_type/polygon.hpp"

#include <cassert>

namespace dat {

namespace {

// Two 4-byte floats per uv; also used to skip a uv list by byte count.
constexpr std::size_t VEC2DUV_SIZE = 8;

std::uint8_t read_byte(Reader& in) {
  return in.u8();
}
std::int16_t read_vertex_id(Reader& in) {
  return in.i16();
}

std::vector<Vec2Duv> read_uvs(Reader& in, std::uint16_t count) {
  return read_list<Vec2Duv>(in, count, VEC2DUV_SIZE, read_vec2duv);
}

}  // namespace

Vec2Duv read_vec2duv(Reader& in) {
  auto r = in.record("Vec2Duv");
  return {.u = r.f32("u"), .v = r.f32("v")};
}

SWVertex read_sw_vertex(Reader& in) {
  auto r = in.record("SWVertex");
  SWVertex vertex;
  vertex.num_uvs = r.u16("num_uvs");
  vertex.origin = r.field("origin", read_vector3);
  vertex.normal = r.field("normal", read_vector3);
  // The list length is the `num_uvs` just read, so that field must come first; with `num_uvs` 3
  // this reads 24 bytes.
  vertex.uvs = r.field("uvs", [&](Reader& uvs_in) { return read_uvs(uvs_in, vertex.num_uvs); });
  return vertex;
}

Polygon read_polygon(Reader& in) {
  // A polygon names no fields of its own in an error; the scope only puts the
  // cursor back when it fails.
  auto r = in.record("Polygon");
  Polygon polygon;
  polygon.num_vertices = in.u8();
  polygon.flags = in.u8();
  polygon.sides_type = in.i32();
  polygon.pos_surface = in.u16();
  polygon.neg_surface = in.u16();
  // One count sizes the id list and both uv lists; with n 4, flags 0 and sides type 2 the polygon
  // has 8 bytes of ids, then 4 and 4 bytes of uv indices.
  const std::uint8_t n = polygon.num_vertices;
  polygon.vertex_ids = read_list<std::int16_t>(in, n, 2, read_vertex_id);
  // With zero vertices both uv lists stay empty and no bytes are read for them.
  if (n > 0 && polygon.stores_pos_uvs()) {
    polygon.pos_uv_indices = read_list<std::uint8_t>(in, n, 1, read_byte);
  }
  if (n > 0 && polygon.stores_neg_uvs()) {
    polygon.neg_uv_indices = read_list<std::uint8_t>(in, n, 1, read_byte);
  }
  return polygon;
}

namespace {

// A vertex record's position, the rest read past: its uv count and list and its
// normal, which pruning sets to none and zero.
SWVertex read_sw_vertex_position(Reader& in) {
  auto r = in.record("SWVertex");
  const std::uint16_t num_uvs = r.u16("num_uvs");
  // The designated initializer leaves `num_uvs` 0, the normal zero and `uvs` empty.
  SWVertex vertex{.origin = r.field("origin", read_vector3)};
  r.field("normal", read_vector3);
  // Eight bytes per uv, read past without building them; 3 uvs skip 24 bytes.
  in.bytes(VEC2DUV_SIZE * num_uvs);
  return vertex;
}

template <class ReadVertex>
VertexArray read_vertices(Reader& in, ReadVertex read_vertex) {
  VertexArray array;
  array.vertex_type = in.u32();
  const std::uint32_t count = in.u32();
  if (array.vertex_type != VertexArray::WITH_RECORDS) return array;
  // Each record takes at least 28 bytes, so a corrupt count ends in end-of-input
  // long before it could be counted out.
  std::vector<VertexMap::value_type> read;
  // 2 + 26 is the smallest entry: the id, the uv count and two 12-byte vectors.
  read.reserve(in.reserve_bound(count, 2 + 26));
  for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
    const std::uint16_t id = in.u16();
    SWVertex vertex = read_vertex(in);
    // A record cut short is dropped, so the map holds only complete vertices.
    if (in.failed()) break;
    read.emplace_back(id, std::move(vertex));
  }
  array.vertices = VertexMap::from_read(std::move(read));
  return array;
}

}  // namespace

VertexArray read_vertex_array(Reader& in) {
  return read_vertices(in, read_sw_vertex);
}

VertexArray read_vertex_positions(Reader& in) {
  return read_vertices(in, read_sw_vertex_position);
}

PolygonTable read_polygon_table(Reader& in) {
  const std::uint32_t count = in.compressed_u32();
  // An id and a polygon's fixed fields take 12 bytes.
  std::vector<PolygonTable::value_type> read;
  read.reserve(in.reserve_bound(count, 2 + 10));
  for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
    const std::uint16_t id = in.u16();
    Polygon polygon = read_polygon(in);
    if (in.failed()) break;
    read.emplace_back(id, std::move(polygon));
  }
  return PolygonTable::from_read(std::move(read));
}

void skip_polygon_table(Reader& in) {
  const std::uint32_t count = in.compressed_u32();
  for (std::uint32_t i = 0; i < count && !in.failed(); ++i) {
    in.u16();
    // Built only so that `stores_pos_uvs` and `stores_neg_uvs` choose the same lists
    // `read_polygon` reads; a change to either reader's layout must be made in both.
    Polygon polygon;
    const std::uint8_t n = in.u8();
    polygon.flags = in.u8();
    polygon.sides_type = in.i32();
    in.u16();
    in.u16();
    // Two bytes per vertex id; n 5 skips 10 bytes.
    in.bytes(std::size_t{2} * n);
    if (n > 0 && polygon.stores_pos_uvs()) in.bytes(n);
    if (n > 0 && polygon.stores_neg_uvs()) in.bytes(n);
  }
}

void write_vec2duv(Writer& out, const Vec2Duv& uv) {
  out.f32(uv.u);
  out.f32(uv.v);
}

void write_sw_vertex(Writer& out, const SWVertex& vertex) {
  // The stored count is written, not the list size, so a mismatch would give bytes that read back
  // differently.
  assert(vertex.uvs.size() == vertex.num_uvs);
  out.u16(vertex.num_uvs);
  write_vector3(out, vertex.origin);
  write_vector3(out, vertex.normal);
  for (const Vec2Duv& uv : vertex.uvs)
    write_vec2duv(out, uv);
}

void write_polygon(Writer& out, const Polygon& polygon) {
  assert(polygon.vertex_ids.size() == polygon.num_vertices);
  out.u8(polygon.num_vertices);
  out.u8(polygon.flags);
  out.i32(polygon.sides_type);
  out.u16(polygon.pos_surface);
  out.u16(polygon.neg_surface);
  for (const std::int16_t id : polygon.vertex_ids)
    out.i16(id);
  // No n > 0 test is needed here: with zero vertices the list is empty and nothing is written.
  if (polygon.stores_pos_uvs()) {
    assert(polygon.pos_uv_indices.size() == polygon.num_vertices);
    for (const std::uint8_t index : polygon.pos_uv_indices)
      out.u8(index);
  }
  if (polygon.stores_neg_uvs()) {
    assert(polygon.neg_uv_indices.size() == polygon.num_vertices);
    for (const std::uint8_t index : polygon.neg_uv_indices)
      out.u8(index);
  }
}

void write_vertex_array(Writer& out, std::uint32_t vertex_type, const VertexMap& vertices) {
  // Records are only ever read for type 1, so no other type can hold any.
  assert(vertex_type == VertexArray::WITH_RECORDS || vertices.empty());
  out.u32(vertex_type);
  out.u32(static_cast<std::uint32_t>(vertices.size()));
  // For any other type the assert above means the count written is 0 and no records follow.
  if (vertex_type != VertexArray::WITH_RECORDS) return;
  for (const auto& [id, vertex] : vertices) {
    out.u16(id);
    write_sw_vertex(out, vertex);
  }
}

void write_polygon_table(Writer& out, const PolygonTable& table) {
  // At most 65,536 entries: always inside the compressed-u32 range.
  out.compressed_u32(static_cast<std::uint32_t>(table.size()));
  for (const auto& [id, polygon] : table) {
    out.u16(id);
    write_polygon(out, polygon);
  }
}

}  // namespace dat
