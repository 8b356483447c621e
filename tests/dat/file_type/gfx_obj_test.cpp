/*
 * Tests for graphics objects: they cover `GfxObj::prune`, the presence flags that `pack` rewrites,
 * where `unpack` stops, truncated input and round trips of random objects. `leaf`, `polygons` and
 * `vertex` build small parts by hand. `prune` keeps only the vertices that physics polygons name,
 * clears each kept vertex down to its origin, and drops the drawing mesh and its flag. `pack` sets
 * the presence bits from the parts that are actually present, whatever the flags held before.
 * Random objects must pack back to the same bytes, and after pruning to the builder's pruned
 * bytes.
 */
#include "dat/file_type/gfx_obj.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "datgen/geometry_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using common::Reader;
using common::Writer;
using dat::GfxObj;
using testing_support::hex;
using testing_support::to_hex;

dat::BspNode leaf() {
  // The leaf index 3 shows up in the packed leaf bytes in the flag test below.
  return {.node = dat::BspLeaf{.leaf_index = 3}};
}

dat::PolygonTable polygons(const std::vector<std::vector<std::int16_t>>& vertex_lists) {
  dat::PolygonTable table;
  std::uint16_t id = 0;
  for (const auto& ids : vertex_lists) {
    // Ids are given out from 0 in list order. The vertex count is the list length cut to 8 bits,
    // and both UV flags are set.
    table[id++] = {.num_vertices = static_cast<std::uint8_t>(ids.size()),
                   .flags = dat::Polygon::NO_POS_UVS | dat::Polygon::NO_NEG_UVS,
                   .vertex_ids = ids};
  }
  return table;
}

// A textured vertex whose origin.x is its id.
dat::SWVertex vertex(std::uint16_t id) {
  // Two UVs and a normal are set, so the tests can see that prune clears them while the origin
  // stays.
  return {.num_uvs = 2,
          .origin = {static_cast<float>(id), 1, 2},
          .normal = {0, 0, 1},
          .uvs = {{0.25f, 0.5f}, {0.75f, 1}}};
}

std::string packed_hex(const GfxObj& object) {
  Writer out;
  const auto packed = object.pack(out);
  // A failed pack is reported, yet whatever bytes were written are still returned.
  EXPECT_TRUE(packed.has_value());
  return to_hex(out.bytes());
}

struct PruneCase {
  std::string name;
  std::vector<std::uint16_t> vertices;
  // Polygon vertex ids are signed 16-bit, while vertex keys are unsigned 16-bit.
  std::optional<std::vector<std::vector<std::int16_t>>> physics;  // nullopt: no physics mesh
  std::vector<std::vector<std::int16_t>> drawing;
  std::vector<std::uint16_t> kept;
};

// Each case states the vertices, the physics and drawing polygons, and the vertex ids that must
// remain after `prune`.
TEST(GfxObj, PruneKeepsOnlyVerticesThePhysicsMeshNames) {
  const PruneCase cases[] = {
      {"physics uses 0, 1, 2 of 0 to 9",
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {{{0, 1, 2}}},
       {{5, 6, 7, 8, 9}},
       {0, 1, 2}},
      {"id -1 keeps nothing alive", {0, 1}, {{{-1}}}, {}, {}},
      {"a vertex of the drawing mesh alone goes", {1, 2}, {{{1}}}, {{2}}, {1}},
      {"ids from 0x8000 up always go", {3, 0x8000, 0xFFFF}, {{{-32768, -1, 3}}}, {}, {3}},
      {"ids that name no vertex keep nothing", {1}, {{{7}, {}}}, {}, {}},
      {"without a physics mesh every vertex goes", {0, 1}, std::nullopt, {{0, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GfxObj object{.id = 0x11223344,
                  .flags = 0x10 | 0x4 | GfxObj::HAS_DRAWING,
                  .surfaces = {9, 8},
                  .vertex_type = 1};
    for (const std::uint16_t id : c.vertices)
      object.vertices[id] = vertex(id);
    if (c.physics) {
      object.flags |= GfxObj::HAS_PHYSICS;
      object.physics_polygons = polygons(*c.physics);
      object.physics_bsp = leaf();
    }
    object.drawing_polygons = polygons(c.drawing);
    object.drawing_bsp = leaf();
    const std::uint32_t flags_before = object.flags;
    const std::size_t physics_count = object.physics_polygons.size();

    object.prune();
    std::vector<std::uint16_t> kept;
    // The map iterates in ascending key order, so `kept` comes out sorted to match `c.kept`.
    for (const auto& [id, v] : object.vertices) {
      kept.push_back(id);
      EXPECT_EQ(v.num_uvs, 0);
      EXPECT_TRUE(v.uvs.empty());
      EXPECT_EQ(v.normal, common::Vector3{});
      EXPECT_EQ(v.origin, vertex(id).origin);
    }
    EXPECT_EQ(kept, c.kept);
    // Prune clears only HAS_DRAWING. The 0x10 and 0x4 bits and HAS_PHYSICS stay as they were.
    EXPECT_EQ(object.flags, flags_before & ~GfxObj::HAS_DRAWING);
    EXPECT_TRUE(object.drawing_polygons.empty());
    EXPECT_FALSE(object.drawing_bsp.has_value());
    EXPECT_EQ(object.physics_polygons.size(), physics_count);
    EXPECT_EQ(object.physics_bsp.has_value(), c.physics.has_value());
    EXPECT_EQ(object.surfaces, (std::vector<std::uint32_t>{9, 8}));
  }
}

TEST(GfxObj, PrunedDrawingOnlyObjectKeepsHeaderCenterAndTrailingId) {
  GfxObj object{.id = 0x11223344,
                .flags = 0x4 | GfxObj::HAS_DRAWING | GfxObj::HAS_TRAILING_ID,
                .surfaces = {5},
                .vertex_type = 1,
                .center = {1, 2, 3},
                .trailing_id = 0xAABBCCDD};
  object.vertices[0] = vertex(0);
  object.drawing_polygons = polygons({{0}});
  object.drawing_bsp = leaf();
  object.prune();
  // No physics mesh keeps vertex 0 alive, so the vertex list packs empty. The flags come out as
  // 0x0C: HAS_DRAWING is cleared, while 0x4 and the trailing-id bit remain.
  EXPECT_EQ(packed_hex(object),
            to_hex(hex("44 33 22 11  0C 00 00 00  01 05 00 00 00  01 00 00 00 00 00 00 00 "
                       "00 00 80 3F 00 00 00 40 00 00 40 40  DD CC BB AA")));
}

TEST(GfxObj, PackRecomputesPresenceFlags) {
  struct Case {
    std::string name;
    std::function<void(GfxObj&)> set_up;
    std::string bytes;
  };
  // A center of three zero floats is 12 bytes, and a sphere is 16.
  const std::string zero_center = " 00 00 00 00 00 00 00 00 00 00 00 00 ";
  const std::string zero_sphere = " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ";
  // Id 1, the flags, no surfaces, vertex type 0 with count 0.
  auto header = [](std::string_view flags) {
    return "01 00 00 00 " + std::string(flags) + " 00  00 00 00 00 00 00 00 00 ";
  };
  const std::string physics_leaf =
      "46 41 45 4C 03 00 00 00 00 00 00 00" + zero_sphere + "00 00 00 00";
  // "F4 FF FF FF" is every bit except 0x1, 0x2 and 0x8, the presence bits of the physics, drawing
  // and trailing-id parts. The physics block comes before the center and the drawing block after
  // it.
  const Case cases[] = {
      {"presence bits without the parts are cleared", [](GfxObj& o) { o.flags = 0xFFFFFFFF; },
       header("F4 FF FF FF") + zero_center},
      {"a physics tree with no polygons still writes the table",
       [](GfxObj& o) { o.physics_bsp = leaf(); },
       header("01 00 00 00") + "00 " + physics_leaf + zero_center},
      {"physics polygons without a tree are not written",
       [](GfxObj& o) { o.physics_polygons = polygons({{0}}); },
       header("00 00 00 00") + zero_center},
      {"a trailing id sets its bit", [](GfxObj& o) { o.trailing_id = 0x01020304; },
       header("08 00 00 00") + zero_center + "04 03 02 01"},
      {"a drawing tree sets its bit", [](GfxObj& o) { o.drawing_bsp = leaf(); },
       header("02 00 00 00") + zero_center + "00 46 41 45 4C 03 00 00 00"},
  };
  for (const auto& c : cases) {
    GfxObj object{.id = 1};
    c.set_up(object);
    EXPECT_EQ(packed_hex(object), to_hex(hex(c.bytes))) << c.name;
  }
}

TEST(GfxObj, UnpackStopsAtTheEndOfTheRecord) {
  datgen::GeometryBuilder builder(3);
  // Two bytes appended after the object's bytes must be left unread.
  auto bytes = builder.gfx_obj({.trailing_id = true}).bytes;
  const std::size_t size = bytes.size();
  bytes.insert(bytes.end(), {0xDE, 0xAD});
  Reader in(bytes);
  const auto object = GfxObj::unpack(in);
  ASSERT_TRUE(object.has_value()) << object.error().message();
  EXPECT_EQ(in.position(), size);
}

TEST(GfxObj, EveryTruncationFailsCleanly) {
  const datgen::GfxObjShape shapes[] = {
      {.trailing_id = true},
      {.physics = false, .surfaces = 0, .vertices = 3},
      {.drawing = false, .vertex_records = false},
  };
  // `++seed` gives the three shapes seeds 1, 2 and 3.
  std::uint32_t seed = 0;
  for (const auto& shape : shapes) {
    datgen::GeometryBuilder builder(++seed);
    const auto bytes = builder.gfx_obj(shape).bytes;
    // Every strict prefix of each shape must fail as end of input, with the reader back at 0.
    for (std::size_t length = 0; length < bytes.size(); ++length) {
      Reader in(common::ByteSpan(bytes).first(length));
      const auto object = GfxObj::unpack(in);
      ASSERT_FALSE(object.has_value()) << seed << " at " << length;
      EXPECT_TRUE(object.error().is_end_of_input());
      EXPECT_EQ(in.position(), 0u);
    }
  }
}

TEST(GfxObj, RandomObjectsRoundTripAndPrune) {
  // Small objects of any bit patterns, and plausible ones of the sample DATs' sizes.
  const struct {
    datgen::Values values;
    std::uint32_t seeds;
  } kinds[] = {{datgen::Values::AnyBits, 300}, {datgen::Values::Plausible, 30}};
  for (const auto& kind : kinds) {
    for (std::uint32_t seed = 0; seed < kind.seeds; ++seed) {
      datgen::GeometryBuilder builder(seed, kind.values);
      const auto shape = kind.values == datgen::Values::Plausible
                             ? builder.plausible_gfx_obj_shape(1000 + 1500 * seed)
                             : builder.random_gfx_obj_shape();
      const auto built = builder.gfx_obj(shape);
      Reader in(built.bytes);
      auto object = GfxObj::unpack(in);
      ASSERT_TRUE(object.has_value()) << seed << ": " << object.error().message();
      EXPECT_EQ(in.position(), built.bytes.size());

      Writer same;
      ASSERT_TRUE(object->pack(same).has_value());
      // Packing the unpacked object must give the input bytes back exactly, before `prune` changes
      // it.
      ASSERT_EQ(to_hex(same.bytes()), to_hex(built.bytes)) << seed;

      object->prune();
      Writer pruned;
      ASSERT_TRUE(object->pack(pruned).has_value());
      // The pruned object must pack to the builder's own pruned bytes, so `prune` and the builder
      // agree on what stays.
      ASSERT_EQ(to_hex(pruned.bytes()), to_hex(built.pruned)) << seed;
    }
  }
}

}  // namespace
