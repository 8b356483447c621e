/*
 * Generates random geometry records byte by byte from a seeded Mersenne Twister, so one seed gives
 * the same images on a given standard library. Small helpers append vertices, polygons, polygon
 * tables and BSP nodes to a dat::Writer. gfx_obj and env_cell build each section in its own
 * writer, then concatenate those same section bytes into both the full and the expected pruned
 * image. Every value is drawn from rng_ in the order the code runs, so moving one draw changes
 * every byte that a seed produces after it.
 */
#include "testing/geometry_builders.hpp"

#include <algorithm>
#include <cassert>
#include <set>

namespace testing_support {

namespace {

using dat::BspTreeKind;
using dat::Bytes;
using dat::Writer;

// A type code given as its letters, stored on disk in reverse.
void code(Writer& out, const char (&letters)[5]) {
  // Letters are written last to first, so "LEAF" lands on disk as F, A, E, L.
  for (int i = 3; i >= 0; --i)
    out.u8(static_cast<std::uint8_t>(letters[i]));
}

// pos and neg say whether a positive and a negative child node follow the code's four floats; some
// codes have neither.
struct InternalCode {
  const char letters[5];
  bool pos;
  bool neg;
};
// The eleven codes bsp_node picks from for an interior node, each with the children it takes.
constexpr InternalCode kInternalCodes[] = {
    {"BPIN", true, true},   {"BPnN", true, true},   {"BPIn", true, false},  {"BPnn", true, false},
    {"BpIN", false, true},  {"BpnN", false, true},  {"BpIn", false, false}, {"bPIN", false, false},
    {"BPXN", false, false}, {"BPNN", false, false}, {"BPIx", false, false},
};

}  // namespace

std::vector<std::uint16_t> GeometryBuilder::ascending_ids(int count) {
  // Mostly small, dense ids; now and then one at 0x8000 or above, which only a
  // negative 16-bit id could name.
  assert(count <= 0x4000);
  // A set keeps the ids unique and yields them ascending, which the canonical form needs.
  std::set<std::uint16_t> ids;
  // The small range holds 2 * count + 9 values, more than count, so the loop always finishes; with
  // count 3 most ids fall in [0, 14].
  const int span = 2 * count + 8;
  while (static_cast<int>(ids.size()) < count) {
    if (chance(5)) {
      ids.insert(static_cast<std::uint16_t>(0x8000 + between(0, 0x7FFF)));
    } else {
      ids.insert(static_cast<std::uint16_t>(between(0, span)));
    }
  }
  // Copies the set in its ascending order.
  return {ids.begin(), ids.end()};
}

void GeometryBuilder::floats(Writer& out, int count) {
  // Each value is a raw 32-bit pattern, so NaNs, infinities and negative zero all occur.
  for (int i = 0; i < count; ++i)
    out.u32(next());
}

Bytes GeometryBuilder::vertex(int num_uvs) {
  Writer out;
  out.u16(static_cast<std::uint16_t>(num_uvs));
  // Three floats, three more, then a pair per uv set: with num_uvs 2 that is 10 values, so 2 + 40
  // = 42 bytes.
  floats(out, 3 + 3 + 2 * num_uvs);
  return out.take();
}

BuiltPolygon GeometryBuilder::polygon(std::span<const std::uint16_t> vertex_pool) {
  Writer out;
  BuiltPolygon built;
  built.vertex_ids = polygon(out, vertex_pool);
  built.bytes = out.take();
  return built;
}

std::vector<std::int16_t> GeometryBuilder::polygon(Writer& out,
                                                   std::span<const std::uint16_t> vertex_pool) {
  // A zero-vertex polygon is drawn one time in ten so that the empty case is exercised.
  const int n = chance(10) ? 0 : between(1, 6);
  const auto flags = static_cast<std::uint8_t>(next());
  // The value 2 appears twice, so sides_type is 2 two times in five, and one time in five it is
  // any 32-bit value.
  const int sides_choices[] = {0, 1, 2, 2, static_cast<int>(next())};
  const int sides_type = sides_choices[between(0, 4)];
  out.u8(static_cast<std::uint8_t>(n));
  out.u8(flags);
  out.i32(sides_type);
  out.u16(static_cast<std::uint16_t>(next()));
  out.u16(static_cast<std::uint16_t>(next()));
  std::vector<std::int16_t> vertex_ids;
  for (int i = 0; i < n; ++i) {
    // An id stays -1 when pick is 9, or when pick is below 8 but the pool is empty.
    std::int16_t id = -1;
    const int pick = between(0, 9);
    // Eight times in ten a pool id, which cast to int16 is negative once the id reaches 0x8000.
    if (pick < 8 && !vertex_pool.empty()) {
      id = static_cast<std::int16_t>(
          vertex_pool[between(0, static_cast<int>(vertex_pool.size()) - 1)]);
    } else if (pick == 8) {
      id = static_cast<std::int16_t>(between(0, 0x7FFF));
    }
    out.i16(id);
    vertex_ids.push_back(id);
  }
  // The flag bits select optional per-vertex byte runs: n bytes when bit 0x04 is clear.
  if (n > 0 && (flags & 0x04) == 0) {
    for (int i = 0; i < n; ++i)
      out.u8(static_cast<std::uint8_t>(next()));
  }
  // A second run of n bytes is written only when bit 0x08 is clear and sides_type is 2.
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
  // Once depth_left reaches 0 the pick is forced to 0, so every branch ends in a leaf; otherwise
  // it is a leaf four times in ten, an interior node four in ten, and a portal two in ten.
  const int pick = depth_left <= 0 ? 0 : between(0, 9);
  if (pick < 4) {
    code(out, "LEAF");
    out.u32(next());
    // Only physics leaves carry more than the code and one u32.
    if (kind != BspTreeKind::Physics) return;
    out.u32(next());
    floats(out, 4);
    const int n = between(0, 4);
    out.u32(static_cast<std::uint32_t>(n));
    polygon_ids(out, n);
    return;
  }
  // A portal always has both children, and only drawing trees add its floats, counts and ids; the
  // portal list holds two ids per portal.
  if (pick >= 8) {
    code(out, "PORT");
    floats(out, 4);
    bsp_node(out, kind, depth_left - 1);
    bsp_node(out, kind, depth_left - 1);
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
  // One interior node in ten gets an unknown code with no children.
  if (chance(10)) {
    // A code no rule knows: its first letter is none of B, L and P.
    std::uint8_t first = 0;
    // Draws again until the byte is none of the three letters, so no known rule can match the
    // code.
    do {
      first = static_cast<std::uint8_t>(next());
    } while (first == 'B' || first == 'L' || first == 'P');
    for (int i = 0; i < 3; ++i)
      out.u8(static_cast<std::uint8_t>(next()));
    // Written last because the on-disk code is reversed, which makes this byte the code's first
    // letter.
    out.u8(first);
    floats(out, 4);
  } else {
    const InternalCode& c =
        kInternalCodes[between(0, static_cast<int>(std::size(kInternalCodes)) - 1)];
    code(out, c.letters);
    floats(out, 4);
    // Children are written positive first, then negative, each one level deeper.
    if (c.pos) bsp_node(out, kind, depth_left - 1);
    if (c.neg) bsp_node(out, kind, depth_left - 1);
  }
  // Interior and unknown nodes share this tail: cell trees stop here, physics trees add four
  // floats, and drawing trees add those floats plus a counted id list.
  if (kind == BspTreeKind::Cell) return;
  floats(out, 4);
  if (kind == BspTreeKind::Physics) return;
  const int n = between(0, 4);
  out.u32(static_cast<std::uint32_t>(n));
  polygon_ids(out, n);
}

// With max_depth 0 the tree is a single leaf.
Bytes GeometryBuilder::bsp_tree(BspTreeKind kind, int max_depth) {
  Writer out;
  bsp_node(out, kind, max_depth);
  return out.take();
}

std::vector<std::int16_t> GeometryBuilder::polygon_table(
    Writer& out, int count, std::span<const std::uint16_t> vertex_pool) {
  std::vector<std::int16_t> named;
  // Counts up to 127 take one byte; 128 to 135, which random_gfx_obj_shape sometimes picks, take
  // two.
  out.compressed_u32(static_cast<std::uint32_t>(count));
  // Each polygon gets its own ascending id, written before its record.
  for (const std::uint16_t id : ascending_ids(count)) {
    out.u16(id);
    const std::vector<std::int16_t> ids = polygon(out, vertex_pool);
    named.insert(named.end(), ids.begin(), ids.end());
  }
  return named;
}

// Sections are built in a fixed order so that the draws match between the full and pruned images;
// the pruned one reuses the same section bytes, never draws again.
BuiltAsset GeometryBuilder::gfx_obj(const GfxObjShape& shape) {
  const std::uint32_t id = next();
  // Bits 0x1, 0x2 and 0x8 are set only from the shape's booleans, so other_flags cannot contradict
  // which sections follow.
  std::uint32_t flags = shape.other_flags & ~std::uint32_t{0x1 | 0x2 | 0x8};
  if (shape.physics) flags |= 0x1;
  if (shape.drawing) flags |= 0x2;
  if (shape.trailing_id) flags |= 0x8;

  Writer surfaces;
  surfaces.compressed_u32(static_cast<std::uint32_t>(shape.surfaces));
  floats(surfaces, shape.surfaces);

  // Any type but 1 comes with an empty pool, so its vertex count is 0.
  const std::uint32_t other_types[] = {0, 2, 0xFFFFFFFF};
  const std::uint32_t vertex_type = shape.vertex_records ? 1 : other_types[between(0, 2)];
  // Pool ids are drawn first, and then one vertex record per id.
  const std::vector<std::uint16_t> pool =
      shape.vertex_records ? ascending_ids(shape.vertices) : std::vector<std::uint16_t>{};
  std::vector<Bytes> vertices;
  for (std::size_t i = 0; i < pool.size(); ++i)
    vertices.push_back(vertex(between(0, shape.max_uvs)));

  Writer physics;
  std::vector<std::int16_t> used;
  if (shape.physics) {
    used = polygon_table(physics, shape.physics_polygons, pool);
    // The physics tree follows its polygon table within the same section.
    bsp_node(physics, BspTreeKind::Physics, shape.tree_depth);
  }
  Writer center;
  floats(center, 3);
  Writer drawing;
  if (shape.drawing) {
    // The drawing table's vertex ids are ignored: only physics polygons decide which vertices the
    // pruned image keeps.
    polygon_table(drawing, shape.drawing_polygons, pool);
    bsp_node(drawing, BspTreeKind::Drawing, shape.tree_depth);
  }
  Writer trailing;
  if (shape.trailing_id) trailing.u32(next());

  Writer full;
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
    // Pool ids of 0x8000 and up are skipped: as int16 they are negative, so no polygon's
    // non-negative id can name them.
    const bool named = pool[i] < 0x8000 &&
                       std::ranges::find(used, static_cast<std::int16_t>(pool[i])) != used.end();
    if (!named) continue;
    ++kept_count;
    // Each kept record is 28 bytes: the id, a uv count of 0, the 12-byte origin and 12 zero bytes;
    // a 2-uv vertex thus shrinks from 42 bytes to 28.
    kept.u16(pool[i]);
    kept.u16(0);
    // Skips the 2-byte uv count of the full record.
    kept.bytes(dat::ByteSpan(vertices[i]).subspan(2, 12));  // the origin
    for (int z = 0; z < 3; ++z)
      kept.u32(0);
  }
  Writer pruned;
  pruned.u32(id);
  // Clearing 0x2 marks the drawing section as gone, and the drawing bytes are left out below.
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
  // Bits 0x2 and 0x8 come only from the stabs and trailing_id booleans.
  std::uint32_t flags = shape.other_flags & ~std::uint32_t{0x2 | 0x8};
  if (shape.stabs) flags |= 0x2;
  if (shape.trailing_id) flags |= 0x8;
  // The ids are drawn before any section, in the same order for every shape.
  const std::uint32_t id = next();
  const std::uint32_t second_id = next();

  // The surface ids live in their own writer, because the pruned image drops them.
  Writer surfaces;
  polygon_ids(surfaces, shape.surfaces);
  // Everything after the surface list: the same in the full and the pruned image.
  Writer rest;
  // This section is built once, so both images carry identical random bytes after the surface
  // list.
  rest.u16(static_cast<std::uint16_t>(next()));
  rest.u16(static_cast<std::uint16_t>(next()));
  floats(rest, 7);
  // Each portal takes four 16-bit values.
  polygon_ids(rest, 4 * shape.portals);
  polygon_ids(rest, shape.cell_refs);
  // The stab list is counted with a u32, and each stab is a u32 and seven floats.
  if (shape.stabs) {
    rest.u32(static_cast<std::uint32_t>(shape.stab_count));
    for (int i = 0; i < shape.stab_count; ++i) {
      rest.u32(next());
      floats(rest, 7);
    }
  }
  if (shape.trailing_id) rest.u32(next());

  // The lambda reads the writers by reference and draws nothing, so calling it twice gives two
  // images that differ only in the surface count and list.
  auto image = [&](bool with_surfaces) {
    Writer out;
    out.u32(id);
    out.u32(flags);
    out.u32(second_id);
    // The pruned image keeps the surface count field, but writes it as 0.
    out.u8(static_cast<std::uint8_t>(with_surfaces ? shape.surfaces : 0));
    out.u8(static_cast<std::uint8_t>(shape.portals));
    // The cell reference count is 16-bit, so counts of 256 to 400 fit it but not a byte.
    out.u16(static_cast<std::uint16_t>(shape.cell_refs));
    if (with_surfaces) out.bytes(surfaces.bytes());
    out.bytes(rest.bytes());
    return out.take();
  };
  // Both images hold the same id, flags and second_id.
  return {.bytes = image(true), .pruned = image(false)};
}

GfxObjShape GeometryBuilder::random_gfx_obj_shape() {
  // One choice in five is an arbitrary 32-bit value, so any carried bit combination can occur.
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
  // The drawn value is masked at use, so bits 0x2 and 0x8 never survive from it.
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

}  // namespace testing_support
