/*
 * Reads a graphics object in full or pruned form, prunes it in place, and writes either form back.
 * Both unpack entry points share read_gfx_obj, which follows one on-disk order: header, surfaces,
 * vertices, then the physics table and tree under HAS_PHYSICS, then the centre, then the drawing
 * table and tree under HAS_DRAWING, and last the trailing id. The pruned path skips the drawing
 * data without building it and then calls prune. pack derives the three presence flags from the
 * members rather than from the stored flags.
 */
#include "dat/file_type/gfx_obj.hpp"

#include <bitset>

namespace dat {

namespace {

// Reads an object; `pruned` reads past what pruning drops instead of keeping it.
std::expected<GfxObj, BinError> read_gfx_obj(Reader& in, bool pruned) {
  auto r = in.record("GfxObj");
  GfxObj obj;
  obj.id = in.u32();
  obj.flags = in.u32();
  obj.surfaces = in.smart_vec();
  VertexArray array = pruned ? read_vertex_positions(in) : read_vertex_array(in);
  obj.vertex_type = array.vertex_type;
  obj.vertices = std::move(array.vertices);
  // Physics data is read in full in both modes, because prune decides which vertices to keep from
  // the physics polygons.
  if (obj.flags & GfxObj::HAS_PHYSICS) {
    obj.physics_polygons = read_polygon_table(in);
    obj.physics_bsp = BspNode::read(in, BspTreeKind::Physics);
  }
  obj.center = read_vector3(in);
  if (obj.flags & GfxObj::HAS_DRAWING) {
    if (pruned) {
      skip_polygon_table(in);
      BspNode::skip(in, BspTreeKind::Drawing);
    } else {
      obj.drawing_polygons = read_polygon_table(in);
      obj.drawing_bsp = BspNode::read(in, BspTreeKind::Drawing);
    }
  }
  if (obj.flags & GfxObj::HAS_TRAILING_ID) obj.trailing_id = in.u32();
  // Pruning happens after the trailing id is read, so the cursor ends at the object's end in both
  // modes.
  if (pruned) obj.prune();
  return in.result(std::move(obj));
}

}  // namespace

std::expected<GfxObj, BinError> GfxObj::unpack(Reader& in) {
  return read_gfx_obj(in, false);
}

std::expected<GfxObj, BinError> GfxObj::unpack_pruned(Reader& in) {
  return read_gfx_obj(in, true);
}

void GfxObj::prune() {
  // Only non-negative 16-bit ids name a vertex, so vertices at 0x8000 and above
  // are never kept.
  std::bitset<0x8000> used;
  // Only physics polygons mark vertices. Ids {0, 2, -1} mark 0 and 2 and skip the negative one.
  for (const auto& [polygon_id, polygon] : physics_polygons) {
    for (const std::int16_t vertex_id : polygon.vertex_ids) {
      if (vertex_id >= 0) used.set(static_cast<std::size_t>(vertex_id));
    }
  }
  // With vertices 0, 1 and 2 and used {0, 2}, only 1 is erased. A key of 0x9000 is caught by the
  // size test before test(), which throws for positions past the bitset.
  vertices.erase_if(
      [&](const auto& entry) { return entry.first >= used.size() || !used.test(entry.first); });
  for (auto& [vertex_id, vertex] : vertices) {
    vertex.uvs.clear();
    vertex.num_uvs = 0;
    vertex.normal = Vector3{};
  }
  // Clearing the flag along with the data keeps the pruned object from claiming drawing data it no
  // longer holds.
  flags &= ~HAS_DRAWING;
  drawing_polygons.clear();
  drawing_bsp.reset();
}

std::expected<void, BinError> GfxObj::pack(Writer& out) const {
  out.u32(id);
  // Flags HAS_DRAWING with no drawing_bsp are written without HAS_DRAWING. Other bits pass through
  // as stored.
  std::uint32_t written_flags = flags & ~(HAS_PHYSICS | HAS_DRAWING | HAS_TRAILING_ID);
  if (physics_bsp) written_flags |= HAS_PHYSICS;
  if (drawing_bsp) written_flags |= HAS_DRAWING;
  if (trailing_id) written_flags |= HAS_TRAILING_ID;
  out.u32(written_flags);
  out.smart_vec(surfaces);
  write_vertex_array(out, vertex_type, vertices);
  // The physics table is written only together with its tree, because the reader reads both under
  // the single HAS_PHYSICS flag.
  if (physics_bsp) {
    write_polygon_table(out, physics_polygons);
    physics_bsp->write(out, BspTreeKind::Physics);
  }
  write_vector3(out, center);
  if (drawing_bsp) {
    write_polygon_table(out, drawing_polygons);
    drawing_bsp->write(out, BspTreeKind::Drawing);
  }
  if (trailing_id) out.u32(*trailing_id);
  return out.status();
}

}  // namespace dat
