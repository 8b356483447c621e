/*
 * Generates random GfxObj and EnvCell asset images, polygons, vertices and BSP trees by writing
 * each field in wire order through common::Writer, drawing every value from one mt19937 so that a
 * seed fixes the output. With plausible values the generators draw interlinked data: dense
 * ascending ids, grid coordinates, polygons that name pool vertices and trees that name table
 * polygons; otherwise they write arbitrary bits. gfx_obj and env_cell build each section in its
 * own Writer, join the sections into the full image, and reuse the same section bytes to assemble
 * the pruned image, so no random draws separate the two. surface_count_ and next_leaf_ carry state
 * from one call to the next.
 */
#include "datgen/geometry_builders.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <numbers>
#include <numeric>
#include <set>

namespace datgen {

namespace {

using common::Bytes;
using common::Writer;
using dat::BspTreeKind;

// A type code given as its letters, stored on disk in reverse.
void code(Writer& out, const char (&letters)[5]) {
  // Writes letters[3] first and letters[0] last, so the bytes on disk are reversed; the
  // terminating null at index 4 is never written.
  for (int i = 3; i >= 0; --i)
    out.u8(static_cast<std::uint8_t>(letters[i]));
}

// A known internal-node code, with whether a front (pos) and a back (neg) child follow it;
// bsp_node recurses once for each flag that is set.
struct InternalCode {
  const char letters[5];
  bool pos;
  bool neg;
};
constexpr InternalCode kInternalCodes[] = {
    {"BPIN", true, true},   {"BPnN", true, true},   {"BPIn", true, false},  {"BPnn", true, false},
    {"BpIN", false, true},  {"BpnN", false, true},  {"BpIn", false, false}, {"bPIN", false, false},
    {"BPXN", false, false}, {"BPNN", false, false}, {"BPIx", false, false},
};

}  // namespace

std::vector<std::uint16_t> GeometryBuilder::ascending_ids(int count) {
  assert(count <= 0x4000);
  // Plausible mode returns 0..count-1, the same list on every call with a given count, which lets
  // gfx_obj's trees name the polygons of its tables.
  if (plausible_) {
    std::vector<std::uint16_t> ids(static_cast<std::size_t>(count));
    std::iota(ids.begin(), ids.end(), std::uint16_t{0});
    return ids;
  }
  // Mostly small, dense ids; now and then one at 0x8000 or above, which only a
  // negative 16-bit id could name.
  std::set<std::uint16_t> ids;
  // Drawing from [0, 2*count+8] leaves more values than are needed, so the loop ends; e.g. count 3
  // draws from 0..14. The set keeps the ids unique and yields them ascending.
  const int span = 2 * count + 8;
  while (static_cast<int>(ids.size()) < count) {
    if (chance(5)) {
      ids.insert(static_cast<std::uint16_t>(0x8000 + between(0, 0x7FFF)));
    } else {
      ids.insert(static_cast<std::uint16_t>(between(0, span)));
    }
  }
  return {ids.begin(), ids.end()};
}

void GeometryBuilder::floats(Writer& out, int count) {
  for (int i = 0; i < count; ++i)
    out.u32(next());
}

float GeometryBuilder::coordinate(float limit) {
  // limit 4 gives 1024 steps, so the result is one of -1024..1024 divided by 256, i.e. [-4, 4] in
  // steps of 1/256.
  const int steps = static_cast<int>(limit * 256);
  return static_cast<float>(between(-steps, steps)) / 256.0f;
}

void GeometryBuilder::unit_vector(Writer& out) {
  // Most faces of a modelled object are axis-aligned; the rest point anywhere.
  float v[3] = {0, 0, 0};
  if (chance(60)) {
    // Axis-aligned case: one random component is set to +1 or -1 and the others stay 0.
    v[between(0, 2)] = chance(50) ? 1.0f : -1.0f;
  } else {
    float length = 0;
    // Vectors shorter than 0.1 are redrawn before the division, so no vector near zero length gets
    // normalised.
    do {
      for (float& c : v)
        c = static_cast<float>(between(-1000, 1000)) / 1000.0f;
      length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    } while (length < 0.1f);
    for (float& c : v)
      c /= length;
  }
  for (const float c : v)
    out.f32(c);
}

void GeometryBuilder::sphere(Writer& out) {
  for (int i = 0; i < 3; ++i)
    out.f32(coordinate(4));
  // A radius of 16..1280 over 256, i.e. 0.0625 to 5.
  out.f32(static_cast<float>(between(16, 1280)) / 256.0f);
}

void GeometryBuilder::frame(Writer& out, float limit) {
  for (int i = 0; i < 3; ++i)
    out.f32(coordinate(limit));
  // A turn about the vertical axis by a multiple of 15 degrees.
  const float half = static_cast<float>(between(0, 23)) * std::numbers::pi_v<float> / 24.0f;
  // The quaternion is written w, x, y, z with only w and z non-zero; a half-angle of 0..23 times
  // pi/24 gives a full turn of 0 to 345 degrees.
  out.f32(std::cos(half));
  out.f32(0);
  out.f32(0);
  out.f32(std::sin(half));
}

Bytes GeometryBuilder::vertex(int num_uvs) {
  Writer out;
  // The uv count comes first, then origin, normal and uv pairs; the pruned GfxObj image relies on
  // the origin sitting at bytes 2 to 13.
  out.u16(static_cast<std::uint16_t>(num_uvs));
  if (!plausible_) {
    // Arbitrary bits fill the same number of 32-bit words: 3 for the origin, 3 for the normal and
    // 2 per uv pair.
    floats(out, 3 + 3 + 2 * num_uvs);
    return out.take();
  }
  for (int i = 0; i < 3; ++i)
    out.f32(coordinate(4));
  unit_vector(out);
  // Texture coordinates in [0, 1] on a 1/1024 grid.
  for (int i = 0; i < 2 * num_uvs; ++i)
    out.f32(static_cast<float>(between(0, 1024)) / 1024.0f);
  return out.take();
}

BuiltPolygon GeometryBuilder::polygon(std::span<const std::uint16_t> vertex_pool) {
  Writer out;
  BuiltPolygon built;
  // Writes the polygon into a fresh Writer and returns its bytes together with the vertex ids it
  // names.
  built.vertex_ids = polygon(out, vertex_pool);
  built.bytes = out.take();
  return built;
}

std::vector<std::int16_t> GeometryBuilder::polygon(Writer& out,
                                                   std::span<const std::uint16_t> vertex_pool) {
  if (plausible_) {
    // A triangle or a quad over neighbouring vertices, textured on its front.
    const int pool = static_cast<int>(vertex_pool.size());
    // A pool of fewer than three vertices shrinks the polygon to the pool size, down to zero.
    const int n = std::min(pool, chance(40) ? 4 : 3);
    const std::uint8_t flags = chance(50) ? 0x04 : 0x00;
    // sides_type is 0 in 85% of cases and otherwise 1 or 2 evenly; type 2 repeats the front
    // surface as the back surface.
    const int sides_type = chance(85) ? 0 : chance(50) ? 1 : 2;
    // A surface index in [0, surface_count_-1]; with no surfaces the max keeps the range at [0,
    // 0].
    const auto surface = static_cast<std::uint16_t>(between(0, std::max(surface_count_ - 1, 0)));
    out.u8(static_cast<std::uint8_t>(n));
    out.u8(flags);
    out.i32(sides_type);
    out.u16(surface);
    out.u16(sides_type == 2 ? surface : 0);
    std::vector<std::int16_t> vertex_ids;
    // base in [0, pool - n] picks a window of n consecutive pool ids; e.g. a pool of 10 with n 4
    // gives base 0..6 and the ids pool[base]..pool[base+3].
    const int base = between(0, pool - n);
    for (int i = 0; i < n; ++i) {
      vertex_ids.push_back(static_cast<std::int16_t>(vertex_pool[base + i]));
      out.i16(vertex_ids.back());
    }
    // Without flag 0x04 each vertex carries one extra byte, written as zero here; sides type 2
    // adds a second byte per vertex.
    if (n > 0 && (flags & 0x04) == 0) {
      for (int i = 0; i < n; ++i)
        out.u8(0);
    }
    if (n > 0 && sides_type == 2) {
      for (int i = 0; i < n; ++i)
        out.u8(0);
    }
    return vertex_ids;
  }
  // AnyBits: 10% of polygons have no vertices and the rest 1 to 6; the flags and both surface
  // words are raw random bits.
  const int n = chance(10) ? 0 : between(1, 6);
  const auto flags = static_cast<std::uint8_t>(next());
  // Type 2 is weighted twice, and the last choice is any 32-bit value cast to int.
  const int sides_choices[] = {0, 1, 2, 2, static_cast<int>(next())};
  const int sides_type = sides_choices[between(0, 4)];
  out.u8(static_cast<std::uint8_t>(n));
  out.u8(flags);
  out.i32(sides_type);
  out.u16(static_cast<std::uint16_t>(next()));
  out.u16(static_cast<std::uint16_t>(next()));
  std::vector<std::int16_t> vertex_ids;
  for (int i = 0; i < n; ++i) {
    std::int16_t id = -1;
    // A pick of 0..7 takes a pool id when the pool has any, 8 takes a non-negative id that may
    // name no vertex, and 9 or an empty pool leaves -1.
    const int pick = between(0, 9);
    if (pick < 8 && !vertex_pool.empty()) {
      id = static_cast<std::int16_t>(
          vertex_pool[between(0, static_cast<int>(vertex_pool.size()) - 1)]);
    } else if (pick == 8) {
      id = static_cast<std::int16_t>(between(0, 0x7FFF));
    }
    out.i16(id);
    vertex_ids.push_back(id);
  }
  if (n > 0 && (flags & 0x04) == 0) {
    for (int i = 0; i < n; ++i)
      out.u8(static_cast<std::uint8_t>(next()));
  }
  // Here the second per-vertex set also needs bit 0x08 clear, since the flags are random.
  if (n > 0 && (flags & 0x08) == 0 && sides_type == 2) {
    for (int i = 0; i < n; ++i)
      out.u8(static_cast<std::uint8_t>(next()));
  }
  return vertex_ids;
}

void GeometryBuilder::polygon_ids(Writer& out, int count) {
  for (int i = 0; i < count; ++i)
    out.u16(static_cast<std::uint16_t>(next()));
}

void GeometryBuilder::bsp_node(Writer& out, BspTreeKind kind, int depth_left) {
  // depth_left at or below 0 forces a leaf, which bounds the recursion; otherwise pick 0..3 gives
  // a leaf, 4..7 an internal node and 8..9 a portal.
  const int pick = depth_left <= 0 ? 0 : between(0, 9);
  if (pick < 4) {
    code(out, "LEAF");
    out.u32(next());
    // Drawing and cell leaves end after the leaf word; physics leaves add a word, a 4-float sphere
    // and a counted list of polygon ids.
    if (kind != BspTreeKind::Physics) return;
    out.u32(next());
    floats(out, 4);
    const int n = between(0, 4);
    out.u32(static_cast<std::uint32_t>(n));
    polygon_ids(out, n);
    return;
  }
  if (pick >= 8) {
    code(out, "PORT");
    floats(out, 4);
    bsp_node(out, kind, depth_left - 1);
    bsp_node(out, kind, depth_left - 1);
    // Every kind of portal node writes its plane and two children; only drawing trees add a
    // sphere, the polygon and portal counts, the polygon ids and two u16 words per portal.
    if (kind != BspTreeKind::Drawing) return;
    floats(out, 4);
    const int polygons = between(0, 4);
    const int portals = between(0, 3);
    out.u32(static_cast<std::uint32_t>(polygons));
    out.u32(static_cast<std::uint32_t>(portals));
    polygon_ids(out, polygons);
    polygon_ids(out, 2 * portals);
    return;
  }
  if (chance(10)) {
    // A code no rule knows: its first letter is none of B, L and P.
    std::uint8_t first = 0;
    // Written reversed like code(), so the first letter goes out last; it is redrawn until it is
    // none of B, L and P, and no children follow.
    do {
      first = static_cast<std::uint8_t>(next());
    } while (first == 'B' || first == 'L' || first == 'P');
    for (int i = 0; i < 3; ++i)
      out.u8(static_cast<std::uint8_t>(next()));
    out.u8(first);
    floats(out, 4);
  } else {
    const InternalCode& c =
        kInternalCodes[between(0, static_cast<int>(std::size(kInternalCodes)) - 1)];
    code(out, c.letters);
    floats(out, 4);
    if (c.pos) bsp_node(out, kind, depth_left - 1);
    if (c.neg) bsp_node(out, kind, depth_left - 1);
  }
  // After the children, cell trees stop, physics trees add a 4-float sphere, and drawing trees add
  // the sphere and a counted list of polygon ids.
  if (kind == BspTreeKind::Cell) return;
  floats(out, 4);
  if (kind == BspTreeKind::Physics) return;
  const int n = between(0, 4);
  out.u32(static_cast<std::uint32_t>(n));
  polygon_ids(out, n);
}

void GeometryBuilder::plausible_bsp_node(Writer& out, BspTreeKind kind,
                                         std::span<const std::uint16_t> polygons) {
  const auto leaf = [&](std::span<const std::uint16_t> held) {
    code(out, "LEAF");
    // Leaf indices come from next_leaf_, which is never reset, so they keep ascending across every
    // tree this builder makes.
    out.u32(next_leaf_++);
    if (kind != BspTreeKind::Physics) return;
    out.u32(chance(20) ? 1 : 0);
    sphere(out);
    out.u32(static_cast<std::uint32_t>(held.size()));
    for (const std::uint16_t id : held)
      out.u16(id);
  };
  const auto plane = [&] {
    unit_vector(out);
    out.f32(coordinate(4));
  };
  const auto ids = [&](std::span<const std::uint16_t> held) {
    for (const std::uint16_t id : held)
      out.u16(id);
  };
  // Physics leaves take up to four polygons; drawing nodes split until none remain and always
  // place at least one polygon on their plane.
  if (kind == BspTreeKind::Physics ? polygons.size() <= 4 : polygons.empty()) {
    leaf(polygons);
    return;
  }
  // Drawing nodes hold the polygons that lie in their plane; physics nodes none.
  const std::size_t on_plane =
      kind == BspTreeKind::Drawing
          ? std::min<std::size_t>(polygons.size(), static_cast<std::size_t>(between(1, 3)))
          : 0;
  const auto held = polygons.first(on_plane);
  const auto rest = polygons.subspan(on_plane);
  // The front takes the smaller half; e.g. 7 drawing polygons with 2 on the plane leave 5, split 2
  // in front and 3 behind.
  const auto front = rest.first(rest.size() / 2);
  const auto back = rest.subspan(rest.size() / 2);
  // held is never empty here, since drawing nodes are only reached with polygons and take at least
  // one, so each portal entry can pick a held polygon.
  if (kind == BspTreeKind::Drawing && chance(5)) {
    code(out, "PORT");
    plane();
    plausible_bsp_node(out, kind, front);
    plausible_bsp_node(out, kind, back);
    sphere(out);
    const int portals = between(1, 2);
    out.u32(static_cast<std::uint32_t>(held.size()));
    out.u32(static_cast<std::uint32_t>(portals));
    ids(held);
    for (int i = 0; i < portals; ++i) {
      // Each portal entry is its index followed by one of the held polygon ids.
      out.u16(static_cast<std::uint16_t>(i));
      out.u16(held[static_cast<std::size_t>(between(0, static_cast<int>(held.size()) - 1))]);
    }
    return;
  }
  // Both codes used here have front and back children, matching the two recursive calls below.
  code(out, chance(50) ? "BPIN" : "BPnN");
  plane();
  plausible_bsp_node(out, kind, front);
  plausible_bsp_node(out, kind, back);
  if (kind == BspTreeKind::Cell) return;
  sphere(out);
  if (kind == BspTreeKind::Physics) return;
  out.u32(static_cast<std::uint32_t>(held.size()));
  ids(held);
}

Bytes GeometryBuilder::bsp_tree(BspTreeKind kind, int max_depth) {
  Writer out;
  // Always the random-bits tree, whatever the Values setting.
  bsp_node(out, kind, max_depth);
  return out.take();
}

std::vector<std::int16_t> GeometryBuilder::polygon_table(
    Writer& out, int count, std::span<const std::uint16_t> vertex_pool) {
  std::vector<std::int16_t> named;
  // The count in compressed form, then each polygon preceded by its id.
  out.compressed_u32(static_cast<std::uint32_t>(count));
  for (const std::uint16_t id : ascending_ids(count)) {
    out.u16(id);
    const std::vector<std::int16_t> ids = polygon(out, vertex_pool);
    // The vertex ids of all polygons are concatenated, duplicates and -1 included, for gfx_obj's
    // pruning.
    named.insert(named.end(), ids.begin(), ids.end());
  }
  return named;
}

BuiltAsset GeometryBuilder::gfx_obj(const GfxObjShape& shape) {
  const std::uint32_t id = shape.id ? *shape.id : next();
  // Bits 0x1, 0x2 and 0x8 are cleared from other_flags and set only from the shape, so they always
  // agree with the sections written below.
  std::uint32_t flags = shape.other_flags & ~std::uint32_t{0x1 | 0x2 | 0x8};
  if (shape.physics) flags |= 0x1;
  if (shape.drawing) flags |= 0x2;
  if (shape.trailing_id) flags |= 0x8;

  Writer surfaces;
  surfaces.compressed_u32(static_cast<std::uint32_t>(shape.surfaces));
  if (plausible_) {
    for (int i = 0; i < shape.surfaces; ++i)
      surfaces.u32(0x08000000 | static_cast<std::uint32_t>(between(0, 0x2FFF)));
  } else {
    floats(surfaces, shape.surfaces);
  }
  // Must be set before any polygon is drawn, since plausible polygons pick their surface index
  // from it.
  surface_count_ = shape.surfaces;

  const std::uint32_t other_types[] = {0, 2, 0xFFFFFFFF};
  // Without vertex records the type is 0, 2 or 0xFFFFFFFF and the pool stays empty, so the vertex
  // count written is 0.
  const std::uint32_t vertex_type = shape.vertex_records ? 1 : other_types[between(0, 2)];
  const std::vector<std::uint16_t> pool =
      shape.vertex_records ? ascending_ids(shape.vertices) : std::vector<std::uint16_t>{};
  std::vector<Bytes> vertices;
  for (std::size_t i = 0; i < pool.size(); ++i)
    vertices.push_back(vertex(plausible_ ? shape.max_uvs : between(0, shape.max_uvs)));

  // A plausible physics mesh is a coarse hull over part of the vertices, so that
  // pruning has vertices to drop.
  const std::span<const std::uint16_t> physics_pool =
      plausible_
          ? std::span(pool).first(std::min(pool.size(), std::max<std::size_t>(4, pool.size() / 2)))
          : std::span(pool);
  const auto tree = [&](Writer& out, BspTreeKind kind, int polygons) {
    // With plausible values the tree names the same ids 0..n-1 that polygon_table gives the table;
    // otherwise shape.tree_depth bounds a random tree and the polygon count goes unused.
    if (!plausible_) return bsp_node(out, kind, shape.tree_depth);
    const auto ids = ascending_ids(polygons);
    plausible_bsp_node(out, kind, ids);
  };
  Writer physics;
  std::vector<std::int16_t> used;
  if (shape.physics) {
    // Plausible physics polygons draw from half the pool but at least four vertices when there are
    // that many: 24 vertices give 12, 6 give 4, 3 give 3.
    used = polygon_table(physics, shape.physics_polygons, physics_pool);
    tree(physics, BspTreeKind::Physics, shape.physics_polygons);
  }
  Writer center;
  if (plausible_) {
    for (int i = 0; i < 3; ++i)
      center.f32(coordinate(1));
  } else {
    floats(center, 3);
  }
  Writer drawing;
  if (shape.drawing) {
    polygon_table(drawing, shape.drawing_polygons, pool);
    tree(drawing, BspTreeKind::Drawing, shape.drawing_polygons);
  }
  Writer trailing;
  if (shape.trailing_id) trailing.u32(next());

  Writer full;
  // Full image order: id, flags, surfaces, vertex type and count, each vertex as id plus record,
  // physics table and tree, center, drawing table and tree, trailing id.
  full.u32(id);
  full.u32(flags);
  full.bytes(surfaces.bytes());
  full.u32(vertex_type);
  full.u32(static_cast<std::uint32_t>(pool.size()));
  for (std::size_t i = 0; i < pool.size(); ++i) {
    full.u16(pool[i]);
    full.bytes(vertices[i]);
  }
  full.bytes(physics.bytes());
  full.bytes(center.bytes());
  full.bytes(drawing.bytes());
  full.bytes(trailing.bytes());

  // The pruned image: no drawing mesh, and only the vertices that a physics polygon
  // names by a non-negative id, each with its origin alone (no uvs, zero normal).
  Writer kept;
  std::uint32_t kept_count = 0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    // Only pool ids below 0x8000 can equal a non-negative int16 in used, so -1 never keeps a
    // vertex; e.g. pool {0, 1, 2} with used {1, -1} keeps vertex 1 alone.
    const bool named = pool[i] < 0x8000 &&
                       std::ranges::find(used, static_cast<std::int16_t>(pool[i])) != used.end();
    if (!named) continue;
    ++kept_count;
    kept.u16(pool[i]);
    // A zero uv count, then the 12 origin bytes after the record's own uv count, then a zero
    // normal.
    kept.u16(0);
    kept.bytes(common::ByteSpan(vertices[i]).subspan(2, 12));  // the origin
    for (int z = 0; z < 3; ++z)
      kept.u32(0);
  }
  Writer pruned;
  pruned.u32(id);
  // The pruned image clears the drawing flag and drops the drawing section, but keeps the
  // surfaces, physics, center and trailing id as they are.
  pruned.u32(flags & ~std::uint32_t{0x2});
  pruned.bytes(surfaces.bytes());
  pruned.u32(vertex_type);
  pruned.u32(kept_count);
  pruned.bytes(kept.bytes());
  pruned.bytes(physics.bytes());
  pruned.bytes(center.bytes());
  pruned.bytes(trailing.bytes());
  return {.bytes = full.take(), .pruned = pruned.take()};
}

BuiltAsset GeometryBuilder::env_cell(const EnvCellShape& shape) {
  std::uint32_t flags = shape.other_flags & ~std::uint32_t{0x2 | 0x8};
  if (shape.stabs) flags |= 0x2;
  if (shape.trailing_id) flags |= 0x8;
  const std::uint32_t id = shape.id ? *shape.id : next();
  const std::uint32_t second_id =
      plausible_ ? 0x0D000000 | static_cast<std::uint32_t>(between(0x100, 0x7FF)) : next();
  const auto neighbour = [&] {
    // 0xFFFF, the outside, whenever the shape names no neighbours and 10% of the time otherwise;
    // else cell 0x0100 plus 0..neighbour_cells-1.
    if (shape.neighbour_cells <= 0 || chance(10)) return std::uint16_t{0xFFFF};
    return static_cast<std::uint16_t>(0x0100 + between(0, shape.neighbour_cells - 1));
  };

  Writer surfaces;
  // Everything after the surface list: the same in the full and the pruned image.
  Writer rest;
  if (plausible_) {
    for (int i = 0; i < shape.surfaces; ++i)
      surfaces.u16(static_cast<std::uint16_t>(between(0, 0x0FFF)));
    // Two u16 words (0..40, then 0) and a frame within 96 units; each portal is four u16 words,
    // the third naming a neighbour.
    rest.u16(static_cast<std::uint16_t>(between(0, 40)));
    rest.u16(0);
    frame(rest, 96);
    for (int i = 0; i < shape.portals; ++i) {
      rest.u16(static_cast<std::uint16_t>(between(0, 3)));
      rest.u16(static_cast<std::uint16_t>(between(0, 20)));
      rest.u16(neighbour());
      rest.u16(static_cast<std::uint16_t>(between(0, 5)));
    }
    for (int i = 0; i < shape.cell_refs; ++i)
      rest.u16(neighbour());
  } else {
    polygon_ids(surfaces, shape.surfaces);
    // AnyBits writes the same sizes as raw words: two u16, seven floats for the frame, four u16
    // per portal and one per cell reference.
    rest.u16(static_cast<std::uint16_t>(next()));
    rest.u16(static_cast<std::uint16_t>(next()));
    floats(rest, 7);
    polygon_ids(rest, 4 * shape.portals);
    polygon_ids(rest, shape.cell_refs);
  }
  if (shape.stabs) {
    // The stab count, then an id and a frame for each stab.
    rest.u32(static_cast<std::uint32_t>(shape.stab_count));
    for (int i = 0; i < shape.stab_count; ++i) {
      if (plausible_) {
        // A placed graphics object or setup.
        rest.u32((chance(50) ? 0x01000000 : 0x02000000) |
                 static_cast<std::uint32_t>(between(0, 0xFFFF)));
        frame(rest, 96);
      } else {
        rest.u32(next());
        floats(rest, 7);
      }
    }
  }
  if (shape.trailing_id) rest.u32(next());

  // The header holds id, flags and second id, then a u8 surface count, a u8 portal count and a u16
  // cell reference count, each cast to that width.
  auto image = [&](bool with_surfaces) {
    Writer out;
    out.u32(id);
    out.u32(flags);
    out.u32(second_id);
    out.u8(static_cast<std::uint8_t>(with_surfaces ? shape.surfaces : 0));
    out.u8(static_cast<std::uint8_t>(shape.portals));
    out.u16(static_cast<std::uint16_t>(shape.cell_refs));
    if (with_surfaces) out.bytes(surfaces.bytes());
    out.bytes(rest.bytes());
    return out.take();
  };
  // The pruned image writes a surface count of 0 and no surface list, followed by the same rest
  // bytes.
  return {.bytes = image(true), .pruned = image(false)};
}

GfxObjShape GeometryBuilder::random_gfx_obj_shape() {
  // The last choice is any 32-bit value; gfx_obj clears its bits 0x1, 0x2 and 0x8 anyway.
  const std::uint32_t other_flags[] = {0, 0x4, 0x10, 0x80000004, next()};
  return {
      .other_flags = other_flags[between(0, 4)],
      .physics = chance(75),
      .drawing = chance(75),
      .trailing_id = chance(30),
      .vertex_records = chance(90),
      // Now and then a count past 127, which takes the two-byte compressed form.
      .surfaces = chance(5) ? between(128, 140) : between(0, 5),
      .vertices = between(0, 24),
      .max_uvs = between(0, 3),
      .physics_polygons = chance(5) ? between(128, 135) : between(0, 8),
      .drawing_polygons = between(0, 8),
      .tree_depth = between(0, 4),
  };
}

EnvCellShape GeometryBuilder::random_env_cell_shape() {
  // 255 is the largest count the u8 surface and portal fields hold, and cell references past 255
  // need the u16; neighbour_cells stays 0, so plausible cells from this shape point every
  // reference at 0xFFFF.
  const std::uint32_t other_flags[] = {0, 0x1, 0x4, 0xFFFFFFF5, next()};
  return {
      .other_flags = other_flags[between(0, 4)],
      .stabs = chance(50),
      .trailing_id = chance(50),
      .surfaces = chance(5) ? 255 : between(0, 8),
      .portals = chance(5) ? 255 : between(0, 5),
      .cell_refs = chance(5) ? between(256, 400) : between(0, 10),
      .stab_count = between(0, 4),
  };
}

GfxObjShape GeometryBuilder::plausible_gfx_obj_shape(std::size_t target_bytes) {
  // Bytes per vertex of a plausible object with one uv pair, both meshes and 1.5
  // drawing polygons per vertex, as measured; the physics hull adds about a tenth.
  constexpr std::size_t BYTES_PER_VERTEX = 130;
  // The upper clamp of 0x2000 keeps drawing_polygons, 1.5 times the vertices, within the 0x4000
  // ids that ascending_ids allows; e.g. 13000 bytes give 100 vertices, 150 drawing polygons and,
  // with physics, 25 physics polygons.
  const int vertices =
      static_cast<int>(std::clamp<std::size_t>(target_bytes / BYTES_PER_VERTEX, 4, 0x4000 / 2));
  const bool physics = chance(65);
  return {
      .physics = physics,
      .drawing = true,
      .trailing_id = chance(20),
      .surfaces = between(1, 8),
      .vertices = vertices,
      .max_uvs = chance(85) ? 1 : 2,
      .physics_polygons = physics ? std::max(1, vertices / 4) : 0,
      .drawing_polygons = vertices * 3 / 2,
  };
}

}  // namespace datgen
