// Graphics objects and setups as glTF scenes: counts of a hand-made cube, the axis
// turn, two-sided and dropped polygons, parts placed by the default placement, and
// the written files read back with tinygltf's own loader.
#include "gltf/scene.hpp"

#include <gtest/gtest.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "common/binary.hpp"

namespace {

using gltf::GltfFormat;
using gltf::GltfScene;

constexpr std::uint32_t CUBE_ID = 0x01000042;

// A vertex with one uv pair; its normal points away from the cube's centre.
dat::SWVertex corner(float x, float y, float z) {
  return {.num_uvs = 1,
          .origin = {x, y, z},
          .normal = {x * 2, y * 2, z - 1},
          .uvs = {{(x + 0.5f), (y + 0.5f)}}};
}

dat::Polygon polygon(std::vector<std::int16_t> ids, std::int32_t sides_type = 0,
                     std::uint16_t pos_surface = 0, std::uint16_t neg_surface = 0) {
  const auto n = static_cast<std::uint8_t>(ids.size());
  dat::Polygon p{.num_vertices = n,
                 .flags = 0,
                 .sides_type = sides_type,
                 .pos_surface = pos_surface,
                 .neg_surface = neg_surface,
                 .vertex_ids = std::move(ids),
                 .pos_uv_indices = std::vector<std::uint8_t>(n, 0)};
  if (p.stores_neg_uvs()) p.neg_uv_indices.assign(n, 0);
  return p;
}

// A cube of 1 m whose bottom face lies on the ground (z from 0 to 1, the game's up)
// and whose y runs from -0.25 to 0.75, so that turning the axes shows in the bounds;
// six quads on surface 0; then a two-sided triangle whose sides are surfaces 1 and
// 2, and two polygons that name no vertex. The physics mesh: the six quads, one of
// them two-sided.
dat::GfxObj cube() {
  dat::GfxObj object{.id = CUBE_ID,
                     .flags = dat::GfxObj::HAS_PHYSICS | dat::GfxObj::HAS_DRAWING,
                     .surfaces = {0x08000001, 0x08000002, 0x08000003},
                     .vertex_type = 1};
  for (std::uint16_t id = 0; id < 8; ++id) {
    object.vertices[id] =
        corner((id & 1) ? 0.5f : -0.5f, (id & 2) ? 0.75f : -0.25f, (id & 4) ? 1.0f : 0.0f);
  }
  const std::vector<std::vector<std::int16_t>> quads = {{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4},
                                                        {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}};
  std::uint16_t id = 0;
  for (const auto& quad : quads) {
    object.drawing_polygons[id] = polygon(quad);
    object.physics_polygons[id] = polygon(quad, id == 0 ? 1 : 0);
    ++id;
  }
  object.drawing_polygons[6] = polygon({0, 1, 2}, 2, 1, 2);
  object.drawing_polygons[7] = polygon({0, -1, 2});
  object.drawing_polygons[8] = polygon({0, 1, 42});
  object.physics_bsp = dat::BspNode{.node = dat::BspLeaf{}};
  object.drawing_bsp = dat::BspNode{.node = dat::BspLeaf{}};
  return object;
}

const tinygltf::Node* node_named(const tinygltf::Model& model, std::string_view name) {
  for (const auto& node : model.nodes) {
    if (node.name == name) return &node;
  }
  return nullptr;
}

using Counts = std::pair<std::size_t, std::size_t>;

// Vertex and triangle counts of a mesh, over all its primitives.
Counts counts(const tinygltf::Model& model, int mesh) {
  std::size_t vertices = 0;
  std::size_t triangles = 0;
  for (const auto& primitive : model.meshes.at(static_cast<std::size_t>(mesh)).primitives) {
    vertices +=
        model.accessors.at(static_cast<std::size_t>(primitive.attributes.at("POSITION"))).count;
    triangles += model.accessors.at(static_cast<std::size_t>(primitive.indices)).count / 3;
  }
  return {vertices, triangles};
}

// The floats of a float accessor, read through its view from the buffer.
std::vector<float> floats(const tinygltf::Model& model, int accessor_index) {
  const auto& accessor = model.accessors.at(static_cast<std::size_t>(accessor_index));
  const auto& view = model.bufferViews.at(static_cast<std::size_t>(accessor.bufferView));
  const auto& data = model.buffers.at(static_cast<std::size_t>(view.buffer)).data;
  const std::size_t components = accessor.type == TINYGLTF_TYPE_VEC3 ? 3 : 2;
  common::Reader in(common::ByteSpan(data).subspan(view.byteOffset + accessor.byteOffset,
                                                   accessor.count * components * 4));
  std::vector<float> out;
  for (std::size_t i = 0; i < accessor.count * components; ++i)
    out.push_back(in.f32());
  return out;
}

std::vector<std::uint32_t> indices(const tinygltf::Model& model, int accessor_index) {
  const auto& accessor = model.accessors.at(static_cast<std::size_t>(accessor_index));
  const auto& view = model.bufferViews.at(static_cast<std::size_t>(accessor.bufferView));
  const auto& data = model.buffers.at(static_cast<std::size_t>(view.buffer)).data;
  common::Reader in(common::ByteSpan(data).subspan(view.byteOffset, view.byteLength));
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < accessor.count; ++i) {
    out.push_back(accessor.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ? in.u16()
                                                                                   : in.u32());
  }
  return out;
}

// The scene written in `format` and read back by tinygltf.
tinygltf::Model reloaded(const GltfScene& scene, GltfFormat format) {
  const auto bytes = gltf::encode_gltf(scene, format);
  EXPECT_TRUE(bytes.has_value()) << bytes.error();
  tinygltf::TinyGLTF loader;
  tinygltf::Model loaded;
  std::string error, warning;
  const bool ok =
      format == GltfFormat::Binary
          ? loader.LoadBinaryFromMemory(&loaded, &error, &warning,
                                        reinterpret_cast<const unsigned char*>(bytes->data()),
                                        static_cast<unsigned int>(bytes->size()))
          : loader.LoadASCIIFromString(&loaded, &error, &warning, bytes->data(),
                                       static_cast<unsigned int>(bytes->size()), "");
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(warning, "");
  return loaded;
}

TEST(GltfExport, CubeCountsSurfacesAndDroppedPolygons) {
  const GltfScene scene = gltf::gltf_from_gfx_obj(cube());
  for (const GltfFormat format : {GltfFormat::Binary, GltfFormat::Json}) {
    SCOPED_TRACE(format == GltfFormat::Binary ? "glb" : "gltf");
    const tinygltf::Model model = reloaded(scene, format);
    ASSERT_EQ(model.nodes.size(), 2u);
    const auto* drawing = node_named(model, "drawing");
    const auto* physics = node_named(model, "physics");
    ASSERT_NE(drawing, nullptr);
    ASSERT_NE(physics, nullptr);
    // Eight corners with one uv each on surface 0, and the triangle's front and back
    // on surfaces 1 and 2 with corners of their own: 8 + 3 + 3 vertices; two
    // triangles per quad and one per side of the triangle.
    EXPECT_EQ(counts(model, drawing->mesh), Counts(14, 14));
    // Positions only, one per vertex id; the two-sided quad adds two triangles.
    EXPECT_EQ(counts(model, physics->mesh), Counts(8, 14));
    EXPECT_EQ(model.materials.size(), 3u);
    const auto& mesh = model.meshes.at(static_cast<std::size_t>(drawing->mesh));
    ASSERT_EQ(mesh.primitives.size(), 3u);
    for (const auto& primitive : mesh.primitives) {
      EXPECT_TRUE(primitive.attributes.contains("NORMAL"));
      EXPECT_TRUE(primitive.attributes.contains("TEXCOORD_0"));
    }
    const auto& physics_primitive =
        model.meshes.at(static_cast<std::size_t>(physics->mesh)).primitives.at(0);
    EXPECT_EQ(physics_primitive.attributes.size(), 1u);
  }
  EXPECT_EQ(scene.vertices, 22u);
  EXPECT_EQ(scene.triangles, 28u);
  ASSERT_EQ(scene.warnings.size(), 1u);
  EXPECT_EQ(scene.warnings[0],
            "graphics object 0x01000042: 2 of 15 polygons dropped (2 with a vertex id that is "
            "negative or not in the vertex array)");

  std::set<std::vector<double>> colours;
  for (const auto& material : scene.model().materials)
    colours.insert(material.pbrMetallicRoughness.baseColorFactor);
  EXPECT_EQ(colours.size(), 3u);
}

TEST(GltfExport, ZUpBecomesYUp) {
  const GltfScene scene = gltf::gltf_from_gfx_obj(cube());
  const auto& model = scene.model();
  const auto& primitive =
      model.meshes.at(static_cast<std::size_t>(node_named(model, "drawing")->mesh)).primitives[0];
  const auto& position =
      model.accessors.at(static_cast<std::size_t>(primitive.attributes.at("POSITION")));
  // Game x in [-0.5, 0.5], y in [-0.25, 0.75], z (up) in [0, 1] → glTF y is up and
  // glTF z is the game's -y.
  EXPECT_EQ(position.minValues, (std::vector<double>{-0.5, 0.0, -0.75}));
  EXPECT_EQ(position.maxValues, (std::vector<double>{0.5, 1.0, 0.25}));

  // Each corner is a game vertex at (x, z, -y), and its normal is that vertex's
  // stored normal turned the same way, at unit length.
  const dat::GfxObj object = cube();
  const auto positions = floats(model, primitive.attributes.at("POSITION"));
  const auto normals = floats(model, primitive.attributes.at("NORMAL"));
  ASSERT_EQ(positions.size(), 8u * 3);
  for (std::size_t i = 0; i < positions.size(); i += 3) {
    const auto vertex = std::ranges::find_if(object.vertices, [&](const auto& entry) {
      const common::Vector3& o = entry.second.origin;
      return o.x == positions[i] && o.z == positions[i + 1] && -o.y == positions[i + 2];
    });
    ASSERT_NE(vertex, object.vertices.end()) << "corner " << i / 3;
    const common::Vector3& n = vertex->second.normal;
    const double length = std::hypot(n.x, n.y, n.z);
    EXPECT_NEAR(normals[i], n.x / length, 1e-6);
    EXPECT_NEAR(normals[i + 1], n.z / length, 1e-6);
    EXPECT_NEAR(normals[i + 2], -n.y / length, 1e-6);
  }
}

// The cross product of a triangle's edges, in glTF axes.
std::array<double, 3> winding(const std::vector<float>& positions,
                              std::span<const std::uint32_t> triangle) {
  const auto at = [&](std::uint32_t i, int c) { return static_cast<double>(positions[i * 3 + c]); };
  std::array<double, 3> e1{}, e2{};
  for (int c = 0; c < 3; ++c) {
    e1[c] = at(triangle[1], c) - at(triangle[0], c);
    e2[c] = at(triangle[2], c) - at(triangle[0], c);
  }
  return {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
          e1[0] * e2[1] - e1[1] * e2[0]};
}

TEST(GltfExport, TwoSidedPolygonsFaceBothWays) {
  const GltfScene scene = gltf::gltf_from_gfx_obj(cube());
  const auto& model = scene.model();
  const auto& primitives =
      model.meshes.at(static_cast<std::size_t>(node_named(model, "drawing")->mesh)).primitives;
  // Surfaces 1 (front) and 2 (back) hold one triangle each over the same corners,
  // wound opposite ways, each corner's normal turned round on the back.
  std::array<std::array<double, 3>, 2> facing{};
  std::array<std::map<std::array<float, 3>, std::array<float, 3>>, 2> normal_at;
  for (std::size_t side = 0; side < 2; ++side) {
    const auto& primitive = primitives.at(side + 1);
    const auto positions = floats(model, primitive.attributes.at("POSITION"));
    const auto normals = floats(model, primitive.attributes.at("NORMAL"));
    const auto triangle = indices(model, primitive.indices);
    ASSERT_EQ(triangle.size(), 3u);
    facing[side] = winding(positions, triangle);
    for (std::size_t i = 0; i < positions.size(); i += 3) {
      normal_at[side][{positions[i], positions[i + 1], positions[i + 2]}] = {
          normals[i], normals[i + 1], normals[i + 2]};
    }
  }
  // The triangle lies flat: it faces up (glTF y) on one side, down on the other.
  EXPECT_GT(facing[0][1], 0);
  EXPECT_DOUBLE_EQ(facing[1][1], -facing[0][1]);
  ASSERT_EQ(normal_at[0].size(), 3u);
  for (const auto& [position, normal] : normal_at[0]) {
    ASSERT_TRUE(normal_at[1].contains(position));
    const auto& back = normal_at[1].at(position);
    EXPECT_EQ(back, (std::array<float, 3>{-normal[0], -normal[1], -normal[2]}));
  }
}

TEST(GltfExport, PrunedObjectExportsItsPhysicsMesh) {
  dat::GfxObj object = cube();
  object.prune();
  const GltfScene scene = gltf::gltf_from_gfx_obj(object);
  ASSERT_EQ(scene.model().nodes.size(), 1u);
  EXPECT_EQ(scene.model().nodes[0].name, "physics");
  EXPECT_EQ(scene.vertices, 8u);
  EXPECT_EQ(scene.triangles, 14u);
  EXPECT_TRUE(scene.warnings.empty());

  // Nothing to draw at all: a scene without nodes, which is still a valid file.
  const GltfScene empty = gltf::gltf_from_gfx_obj(dat::GfxObj{.id = 0x01000001});
  EXPECT_TRUE(empty.model().nodes.empty());
  EXPECT_TRUE(empty.model().buffers.empty());
  EXPECT_EQ(reloaded(empty, GltfFormat::Binary).scenes.size(), 1u);
}

// Rotates `v` by the unit quaternion (w, x, y, z).
std::array<double, 3> rotate(const std::array<double, 4>& q, const std::array<double, 3>& v) {
  const double w = q[0], x = q[1], y = q[2], z = q[3];
  // v + 2w (u × v) + 2 u × (u × v), u = (x, y, z)
  const std::array<double, 3> t = {2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]),
                                   2 * (x * v[1] - y * v[0])};
  return {v[0] + w * t[0] + (y * t[2] - z * t[1]), v[1] + w * t[1] + (z * t[0] - x * t[2]),
          v[2] + w * t[2] + (x * t[1] - y * t[0])};
}

dat::SetupModel setup_of(std::vector<std::uint32_t> parts) {
  dat::SetupModel setup;
  setup.id = 0x02000007;
  setup.parts = std::move(parts);
  return setup;
}

TEST(GltfExport, SetupPlacesPartsByTheDefaultPlacement) {
  const float c = std::sqrt(0.5f);
  dat::SetupModel setup = setup_of({0x01000042, 0x01000042, 0x01000099});
  setup.flags = dat::SetupModel::HAS_PART_VECTORS;
  setup.part_vectors = {{1, 2, 3}, {1, 1, 1}, {1, 1, 1}};
  // Key 0 is the default; the others must not be used.
  setup.placements[-1].anim_frame.frames.assign(
      3, common::Frame{.origin = {9, 9, 9}, .orientation = {.w = 1}});
  setup.placements[0].anim_frame.frames = {
      {.origin = {1, 2, 3}, .orientation = {.w = c, .x = 0, .y = 0, .z = c}},
      {.origin = {0, 0, 0}, .orientation = {.w = 2, .x = 0, .y = 0, .z = 0}},
      {}};
  int lookups = 0;
  const GltfScene scene = gltf::gltf_from_setup(
      setup, [&](std::uint32_t id) -> std::expected<dat::GfxObj, std::string> {
        ++lookups;
        if (id == 0x01000042) return cube();
        return std::unexpected(std::string("not in eor/portal"));
      });
  EXPECT_EQ(lookups, 2);
  EXPECT_EQ(scene.parts, 2u);
  EXPECT_EQ(scene.triangles, 28u);
  ASSERT_EQ(scene.warnings.size(), 2u);
  EXPECT_TRUE(scene.warnings[0].starts_with("graphics object 0x01000042: 2 of 15 polygons"));
  EXPECT_EQ(scene.warnings[1], "part 2 (0x01000099) skipped: not in eor/portal");

  const tinygltf::Model model = reloaded(scene, GltfFormat::Binary);
  ASSERT_EQ(model.nodes.size(), 2u);
  const auto& first = model.nodes[0];
  EXPECT_EQ(first.name, "part 0 0x01000042");
  // Origin (1, 2, 3) → (1, 3, -2); a quarter turn about the game's up (z) is one
  // about glTF's up (y); scale (1, 2, 3) along (x, y, z) → (1, 3, 2).
  EXPECT_EQ(first.translation, (std::vector<double>{1, 3, -2}));
  ASSERT_EQ(first.rotation.size(), 4u);
  EXPECT_NEAR(first.rotation[0], 0, 1e-7);
  EXPECT_NEAR(first.rotation[1], c, 1e-7);
  EXPECT_NEAR(first.rotation[2], 0, 1e-7);
  EXPECT_NEAR(first.rotation[3], c, 1e-7);
  EXPECT_EQ(first.scale, (std::vector<double>{1, 3, 2}));
  // The second part shares the mesh; its rotation is made unit length.
  EXPECT_EQ(model.nodes[1].mesh, first.mesh);
  EXPECT_EQ(model.nodes[1].rotation, (std::vector<double>{0, 0, 0, 1}));
}

TEST(GltfExport, RotationsTurnWithTheAxes) {
  // For any rotation: turning a point in game axes and then converting it must give
  // the converted point turned by the converted rotation.
  const std::array<std::array<double, 4>, 3> rotations = {
      {{0.5, 0.5, 0.5, 0.5}, {0.8, 0.6, 0, 0}, {0.1, -0.3, 0.9, std::sqrt(0.09)}}};
  const std::array<double, 3> point = {0.3, -1.2, 2.5};
  for (const auto& q : rotations) {
    dat::SetupModel setup = setup_of({0x01000042});
    const auto f = [](double v) { return static_cast<float>(v); };
    setup.placements[0].anim_frame.frames = {
        {.origin = {}, .orientation = {.w = f(q[0]), .x = f(q[1]), .y = f(q[2]), .z = f(q[3])}}};
    const GltfScene scene = gltf::gltf_from_setup(setup, [](std::uint32_t) { return cube(); });
    const auto& r = scene.model().nodes.at(0).rotation;
    ASSERT_EQ(r.size(), 4u);
    const auto to_gltf = [](const std::array<double, 3>& v) {
      return std::array<double, 3>{v[0], v[2], -v[1]};
    };
    const double length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    const std::array<double, 4> unit = {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
    const auto expected = to_gltf(rotate(unit, point));
    const auto actual = rotate({r[3], r[0], r[1], r[2]}, to_gltf(point));
    for (int i = 0; i < 3; ++i)
      EXPECT_NEAR(actual[i], expected[i], 1e-5);
  }
}

TEST(GltfExport, PlacementChoiceAndFramesThatAreNotFinite) {
  const float nan = std::nanf("");
  struct Case {
    std::string_view name;
    std::map<std::int32_t, common::Frame> placements;  // the frame of the one part
    std::vector<double> translation;
    std::vector<double> rotation;
  };
  const Case cases[] = {
      {"no placement: left in place", {}, {}, {}},
      {"no key 0: the lowest key",
       {{7, {.origin = {7, 0, 0}, .orientation = {.w = 1}}},
        {3, {.origin = {3, 0, 0}, .orientation = {.w = 1}}}},
       {3, 0, 0},
       {0, 0, 0, 1}},
      {"a zero quaternion and a NaN origin are left out",
       {{0, {.origin = {nan, 0, 0}, .orientation = {}}}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dat::SetupModel setup = setup_of({0x01000042});
    for (const auto& [key, frame] : c.placements)
      setup.placements[key].anim_frame.frames = {frame};
    const GltfScene scene = gltf::gltf_from_setup(setup, [](std::uint32_t) { return cube(); });
    ASSERT_EQ(scene.model().nodes.size(), 1u);
    EXPECT_EQ(scene.model().nodes[0].translation, c.translation);
    EXPECT_EQ(scene.model().nodes[0].rotation, c.rotation);
  }
}

}  // namespace
