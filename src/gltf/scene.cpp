#include "gltf/scene.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <span>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <tiny_gltf.h>

#include "common/binary.hpp"
#include "common/version.hpp"

namespace gltf {
namespace {

using Float3 = std::array<float, 3>;
using Float2 = std::array<float, 2>;

// Two-sided polygons: the same surface on both sides, or each side its own.
constexpr std::int32_t SIDES_BOTH = 1;
constexpr std::int32_t SIDES_BOTH_WITH_NEG_SURFACE = dat::Polygon::SIDES_WITH_NEG_UVS;

bool is_two_sided(const dat::Polygon& polygon) {
  return polygon.sides_type == SIDES_BOTH || polygon.sides_type == SIDES_BOTH_WITH_NEG_SURFACE;
}

bool is_finite(const common::Vector3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Game axes (z up) → glTF axes (y up).
Float3 to_gltf(const common::Vector3& v) {
  return {v.x, v.z, -v.y};
}

struct Double3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

// `v` scaled to unit length, or nullopt when it has no direction to keep.
std::optional<Double3> unit(Double3 v) {
  const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  if (!std::isfinite(length) || length < 1e-9) return std::nullopt;
  return Double3{v.x / length, v.y / length, v.z / length};
}

// A distinct colour for each surface index: hues a golden-ratio turn apart, so that
// neighbouring indices never look alike.
std::vector<double> surface_colour(std::uint16_t surface) {
  constexpr double GOLDEN_TURN = 0.6180339887498949;
  const double hue = std::fmod(0.12 + GOLDEN_TURN * surface, 1.0) * 6.0;
  constexpr double SATURATION = 0.6;
  constexpr double VALUE = 0.9;
  const double chroma = SATURATION * VALUE;
  const double second = chroma * (1.0 - std::fabs(std::fmod(hue, 2.0) - 1.0));
  const double base = VALUE - chroma;
  const std::array<std::array<double, 3>, 6> sextants = {{{chroma, second, 0},
                                                          {second, chroma, 0},
                                                          {0, chroma, second},
                                                          {0, second, chroma},
                                                          {second, 0, chroma},
                                                          {chroma, 0, second}}};
  const auto& rgb = sextants[static_cast<std::size_t>(hue) % 6];
  return {base + rgb[0], base + rgb[1], base + rgb[2], 1.0};
}

// The model's single buffer, its views and accessors: each accessor gets a view of
// its own, starting on a multiple of four bytes.
class BufferBuilder {
 public:
  explicit BufferBuilder(tinygltf::Model& model) : model_(model) {}

  // POSITION accessors carry their bounds, as glTF requires.
  int add_vec3(std::span<const Float3> values, bool bounds) {
    const std::size_t start = begin_view();
    Float3 low{}, high{};
    if (!values.empty()) low = high = values.front();
    for (const Float3& value : values) {
      for (std::size_t i = 0; i < 3; ++i) {
        out_.f32(value[i]);
        low[i] = std::min(low[i], value[i]);
        high[i] = std::max(high[i], value[i]);
      }
    }
    auto& accessor = add_accessor(start, TINYGLTF_TARGET_ARRAY_BUFFER,
                                  TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, values.size());
    if (bounds) {
      accessor.minValues.assign(low.begin(), low.end());
      accessor.maxValues.assign(high.begin(), high.end());
    }
    return last_accessor();
  }

  int add_vec2(std::span<const Float2> values) {
    const std::size_t start = begin_view();
    for (const Float2& value : values) {
      out_.f32(value[0]);
      out_.f32(value[1]);
    }
    add_accessor(start, TINYGLTF_TARGET_ARRAY_BUFFER, TINYGLTF_COMPONENT_TYPE_FLOAT,
                 TINYGLTF_TYPE_VEC2, values.size());
    return last_accessor();
  }

  // 16-bit indices while every index fits below 0xFFFF, which glTF reserves for
  // primitive restart; 32-bit ones otherwise.
  int add_indices(std::span<const std::uint32_t> indices, std::size_t vertex_count) {
    const std::size_t start = begin_view();
    const bool narrow = vertex_count < 0xFFFF;
    for (const std::uint32_t index : indices) {
      if (narrow) {
        out_.u16(static_cast<std::uint16_t>(index));
      } else {
        out_.u32(index);
      }
    }
    add_accessor(
        start, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER,
        narrow ? TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT : TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
        TINYGLTF_TYPE_SCALAR, indices.size());
    return last_accessor();
  }

  // Hands the bytes to the model as buffer 0 (the binary chunk of a .glb); a model
  // without data gets no buffer, since an empty one is not allowed.
  void finish() {
    common::Bytes bytes = out_.take();
    if (bytes.empty()) return;
    tinygltf::Buffer buffer;
    buffer.data.assign(bytes.begin(), bytes.end());
    model_.buffers.insert(model_.buffers.begin(), std::move(buffer));
  }

 private:
  std::size_t begin_view() {
    while (out_.position() % 4 != 0)
      out_.u8(0);
    return out_.position();
  }

  tinygltf::Accessor& add_accessor(std::size_t start, int target, int component_type, int type,
                                   std::size_t count) {
    tinygltf::BufferView view;
    view.buffer = 0;
    view.byteOffset = start;
    view.byteLength = out_.position() - start;
    view.target = target;
    model_.bufferViews.push_back(std::move(view));
    tinygltf::Accessor accessor;
    accessor.bufferView = static_cast<int>(model_.bufferViews.size() - 1);
    accessor.byteOffset = 0;
    accessor.componentType = component_type;
    accessor.type = type;
    accessor.count = count;
    model_.accessors.push_back(std::move(accessor));
    return model_.accessors.back();
  }
  int last_accessor() const { return static_cast<int>(model_.accessors.size() - 1); }

  tinygltf::Model& model_;
  common::Writer out_;
};

// One plain material per surface index, made when first used.
class MaterialTable {
 public:
  explicit MaterialTable(tinygltf::Model& model) : model_(model) {}

  int for_surface(std::uint16_t surface) {
    const auto [it, added] = index_.try_emplace(surface, static_cast<int>(model_.materials.size()));
    if (added) {
      tinygltf::Material material;
      material.name = fmt::format("surface {}", surface);
      material.pbrMetallicRoughness.baseColorFactor = surface_colour(surface);
      material.pbrMetallicRoughness.metallicFactor = 0.0;
      material.pbrMetallicRoughness.roughnessFactor = 0.8;
      model_.materials.push_back(std::move(material));
    }
    return it->second;
  }

 private:
  tinygltf::Model& model_;
  std::map<std::uint16_t, int> index_;
};

// What became of an object's polygons.
struct PolygonTally {
  std::uint64_t polygons = 0;
  std::uint64_t missing_vertex = 0;       // an id negative or not in the vertex array
  std::uint64_t not_finite_position = 0;  // a vertex whose coordinates are not finite

  void add(const PolygonTally& other) {
    polygons += other.polygons;
    missing_vertex += other.missing_vertex;
    not_finite_position += other.not_finite_position;
  }
  // The object's one warning line, or nullopt when nothing was dropped.
  std::optional<std::string> warning(std::uint32_t object_id) const {
    const std::uint64_t dropped = missing_vertex + not_finite_position;
    if (dropped == 0) return std::nullopt;
    std::vector<std::string> reasons;
    if (missing_vertex > 0) {
      reasons.push_back(fmt::format(
          "{} with a vertex id that is negative or not in the vertex array", missing_vertex));
    }
    if (not_finite_position > 0) {
      reasons.push_back(
          fmt::format("{} with a vertex whose coordinates are not finite", not_finite_position));
    }
    return fmt::format("graphics object 0x{:08X}: {} of {} polygons dropped ({})", object_id,
                       dropped, polygons, fmt::join(reasons, ", "));
  }
};

// A mesh in the model and what it holds.
struct BuiltMesh {
  int mesh = -1;
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
};

// The triangles of one polygon table, one primitive per surface. With attributes
// (the drawing mesh) each corner carries a normal and the texture coordinates its
// polygon names, and the back of a two-sided polygon gets corners of its own with
// the normal turned round; without them (the physics mesh) corners are positions,
// one per vertex id.
class MeshBuilder {
 public:
  MeshBuilder(const dat::VertexMap& vertices, bool attributes)
      : vertices_(vertices), attributes_(attributes) {}

  void add(const dat::Polygon& polygon) {
    ++tally_.polygons;
    std::vector<const dat::SWVertex*> corners;
    corners.reserve(polygon.vertex_ids.size());
    for (const std::int16_t id : polygon.vertex_ids) {
      const auto found = id < 0 ? vertices_.end() : vertices_.find(static_cast<std::uint16_t>(id));
      if (found == vertices_.end()) {
        ++tally_.missing_vertex;
        return;
      }
      corners.push_back(&found->second);
    }
    for (const dat::SWVertex* corner : corners) {
      if (!is_finite(corner->origin)) {
        ++tally_.not_finite_position;
        return;
      }
    }
    if (corners.size() < 3) return;

    const Double3 face = face_normal(corners).value_or(Double3{0, 0, 1});
    add_side(polygon, corners, polygon.pos_surface, polygon.pos_uv_indices, face, false);
    if (!is_two_sided(polygon)) return;
    const bool own_back = polygon.sides_type == SIDES_BOTH_WITH_NEG_SURFACE;
    add_side(polygon, corners, own_back ? polygon.neg_surface : polygon.pos_surface,
             own_back ? polygon.neg_uv_indices : polygon.pos_uv_indices, face, true);
  }

  const PolygonTally& tally() const { return tally_; }
  bool has_triangles() const { return !primitives_.empty(); }

  // Writes the mesh into the model → where it went and what it holds, or nullopt
  // when it has no triangle (glTF allows no mesh without primitives).
  std::optional<BuiltMesh> emit(BufferBuilder& buffer, MaterialTable& materials,
                                tinygltf::Model& model, std::string name) const {
    tinygltf::Mesh mesh;
    mesh.name = std::move(name);
    BuiltMesh built;
    for (const auto& [surface, primitive] : primitives_) {
      tinygltf::Primitive out;
      out.mode = TINYGLTF_MODE_TRIANGLES;
      out.material = materials.for_surface(surface);
      out.attributes["POSITION"] = buffer.add_vec3(primitive.positions, true);
      if (attributes_) out.attributes["NORMAL"] = buffer.add_vec3(primitive.normals, false);
      if (primitive.has_uvs) out.attributes["TEXCOORD_0"] = buffer.add_vec2(primitive.uvs);
      out.indices = buffer.add_indices(primitive.indices, primitive.positions.size());
      mesh.primitives.push_back(std::move(out));
      built.vertices += primitive.positions.size();
      built.triangles += primitive.indices.size() / 3;
    }
    if (mesh.primitives.empty()) return std::nullopt;
    model.meshes.push_back(std::move(mesh));
    built.mesh = static_cast<int>(model.meshes.size() - 1);
    return built;
  }

 private:
  // A glTF vertex: the vertex id, the uv index named (-1: none) and the side.
  using CornerKey = std::tuple<std::uint16_t, int, bool>;

  struct Primitive {
    std::vector<Float3> positions;
    std::vector<Float3> normals;
    std::vector<Float2> uvs;
    bool has_uvs = false;
    std::vector<std::uint32_t> indices;
    std::map<CornerKey, std::uint32_t> index_of;
  };

  // The polygon's normal by Newell's method, which holds for any planar polygon
  // whatever its first corners.
  static std::optional<Double3> face_normal(std::span<const dat::SWVertex* const> corners) {
    Double3 sum;
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const auto& a = corners[i]->origin;
      const auto& b = corners[(i + 1) % corners.size()]->origin;
      sum.x += (static_cast<double>(a.y) - b.y) * (static_cast<double>(a.z) + b.z);
      sum.y += (static_cast<double>(a.z) - b.z) * (static_cast<double>(a.x) + b.x);
      sum.z += (static_cast<double>(a.x) - b.x) * (static_cast<double>(a.y) + b.y);
    }
    return unit(sum);
  }

  void add_side(const dat::Polygon& polygon, std::span<const dat::SWVertex* const> corners,
                std::uint16_t surface, const std::vector<std::uint8_t>& uv_indices,
                const Double3& face, bool back) {
    Primitive& primitive = primitives_[surface];
    std::vector<std::uint32_t> index(corners.size());
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const auto vertex_id = static_cast<std::uint16_t>(polygon.vertex_ids[i]);
      if (!attributes_) {
        index[i] =
            corner_index(primitive, {vertex_id, -1, false}, *corners[i], face, std::nullopt, false);
        continue;
      }
      std::optional<std::uint8_t> uv;
      if (i < uv_indices.size() && uv_indices[i] < corners[i]->uvs.size()) uv = uv_indices[i];
      index[i] =
          corner_index(primitive, {vertex_id, uv ? *uv : -1, back}, *corners[i], face, uv, back);
    }
    // A fan from the first corner, in stored order; reversed for the back.
    for (std::size_t i = 1; i + 1 < index.size(); ++i) {
      primitive.indices.push_back(index[0]);
      primitive.indices.push_back(back ? index[i + 1] : index[i]);
      primitive.indices.push_back(back ? index[i] : index[i + 1]);
    }
  }

  std::uint32_t corner_index(Primitive& primitive, const CornerKey& key,
                             const dat::SWVertex& vertex, const Double3& face,
                             std::optional<std::uint8_t> uv, bool back) {
    const auto [it, added] =
        primitive.index_of.try_emplace(key, static_cast<std::uint32_t>(primitive.positions.size()));
    if (!added) return it->second;
    primitive.positions.push_back(to_gltf(vertex.origin));
    if (!attributes_) return it->second;

    // The stored normal where it has a direction (a pruned vertex's is zero), else
    // the polygon's own.
    const common::Vector3& n = vertex.normal;
    Double3 normal = is_finite(n) ? unit({n.x, n.y, n.z}).value_or(face) : face;
    if (back) normal = {-normal.x, -normal.y, -normal.z};
    primitive.normals.push_back(to_gltf({static_cast<float>(normal.x), static_cast<float>(normal.y),
                                         static_cast<float>(normal.z)}));
    Float2 coordinates{0, 0};
    if (uv) {
      primitive.has_uvs = true;
      const dat::Vec2Duv& stored = vertex.uvs[*uv];
      if (std::isfinite(stored.u) && std::isfinite(stored.v)) coordinates = {stored.u, stored.v};
    }
    primitive.uvs.push_back(coordinates);
    return it->second;
  }

  const dat::VertexMap& vertices_;
  const bool attributes_;
  std::map<std::uint16_t, Primitive> primitives_;
  PolygonTally tally_;
};

// The meshes of one graphics object in a model under construction.
struct ObjectMeshes {
  std::optional<BuiltMesh> drawing{};
  std::optional<BuiltMesh> physics{};
  std::optional<std::string> warning{};
};

// Which meshes of an object a scene shows.
enum class Shown {
  Both,
  DrawingElsePhysics,  // as a part of a setup: one mesh, the physics one only for want of the other
};

ObjectMeshes add_object_meshes(const dat::GfxObj& object, Shown shown, BufferBuilder& buffer,
                               MaterialTable& materials, tinygltf::Model& model) {
  MeshBuilder drawing(object.vertices, true);
  for (const auto& [id, polygon] : object.drawing_polygons)
    drawing.add(polygon);
  MeshBuilder physics(object.vertices, false);
  for (const auto& [id, polygon] : object.physics_polygons)
    physics.add(polygon);
  PolygonTally tally = drawing.tally();
  tally.add(physics.tally());
  ObjectMeshes meshes{.warning = tally.warning(object.id)};
  meshes.drawing =
      drawing.emit(buffer, materials, model, fmt::format("0x{:08X} drawing", object.id));
  if (shown == Shown::Both || !drawing.has_triangles()) {
    meshes.physics =
        physics.emit(buffer, materials, model, fmt::format("0x{:08X} physics", object.id));
  }
  return meshes;
}

tinygltf::Model empty_model() {
  tinygltf::Model model;
  model.asset.version = "2.0";
  model.asset.generator = fmt::format("qpk {}", common::PROJECT_VERSION);
  model.scenes.emplace_back();
  model.defaultScene = 0;
  return model;
}

int add_node(tinygltf::Model& model, tinygltf::Node node) {
  model.nodes.push_back(std::move(node));
  const int index = static_cast<int>(model.nodes.size() - 1);
  model.scenes.front().nodes.push_back(index);
  return index;
}

// The default placement: the placement keyed 0, else the one of the lowest key.
const dat::AnimationFrame* default_placement(const dat::SetupModel& setup) {
  if (setup.placements.empty()) return nullptr;
  const auto found = setup.placements.find(0);
  return &(found != setup.placements.end() ? found : setup.placements.begin())->second.anim_frame;
}

// Places `node` by `frame`; parts of the frame that are not finite are left out,
// and the rotation is made unit length, as glTF requires.
void place(tinygltf::Node& node, const common::Frame& frame) {
  if (is_finite(frame.origin)) {
    const Float3 t = to_gltf(frame.origin);
    node.translation = {t[0], t[1], t[2]};
  }
  const common::Quaternion& q = frame.orientation;
  const double length = std::sqrt(static_cast<double>(q.w) * q.w + static_cast<double>(q.x) * q.x +
                                  static_cast<double>(q.y) * q.y + static_cast<double>(q.z) * q.z);
  if (std::isfinite(length) && length > 1e-9) {
    // The axis turns as positions do; glTF stores x, y, z, w.
    node.rotation = {q.x / length, q.z / length, -q.y / length, q.w / length};
  }
}

}  // namespace

GltfScene::GltfScene() : model_(std::make_unique<tinygltf::Model>(empty_model())) {}
GltfScene::GltfScene(GltfScene&&) noexcept = default;
GltfScene& GltfScene::operator=(GltfScene&&) noexcept = default;
GltfScene::~GltfScene() = default;

std::size_t GltfScene::node_count() const {
  return model_->nodes.size();
}

std::optional<GltfFormat> gltf_format_of(const std::filesystem::path& path) {
  const auto extension = path.extension();
  if (extension == ".glb") return GltfFormat::Binary;
  if (extension == ".gltf") return GltfFormat::Json;
  return std::nullopt;
}

GltfScene gltf_from_gfx_obj(const dat::GfxObj& object) {
  GltfScene scene;
  tinygltf::Model& model = scene.model();
  model.scenes.front().name = fmt::format("0x{:08X}", object.id);
  BufferBuilder buffer(model);
  MaterialTable materials(model);
  const ObjectMeshes meshes = add_object_meshes(object, Shown::Both, buffer, materials, model);
  buffer.finish();
  for (const auto& [name, built] :
       {std::pair{"drawing", meshes.drawing}, std::pair{"physics", meshes.physics}}) {
    if (!built) continue;
    tinygltf::Node node;
    node.name = name;
    node.mesh = built->mesh;
    add_node(model, std::move(node));
    scene.vertices += built->vertices;
    scene.triangles += built->triangles;
  }
  if (meshes.warning) scene.warnings.push_back(*meshes.warning);
  return scene;
}

GltfScene gltf_from_setup(const dat::SetupModel& setup, const PartLookup& parts) {
  GltfScene scene;
  tinygltf::Model& model = scene.model();
  model.scenes.front().name = fmt::format("0x{:08X}", setup.id);
  BufferBuilder buffer(model);
  MaterialTable materials(model);
  const dat::AnimationFrame* placement = default_placement(setup);
  // A part id named by several parts is read and written once: its mesh (nullopt
  // when it has no triangle), or why it cannot be had.
  std::map<std::uint32_t, std::expected<std::optional<BuiltMesh>, std::string>> meshes;
  for (std::size_t index = 0; index < setup.parts.size(); ++index) {
    const std::uint32_t part_id = setup.parts[index];
    auto cached = meshes.find(part_id);
    if (cached == meshes.end()) {
      std::expected<std::optional<BuiltMesh>, std::string> built;
      if (auto object = parts(part_id); !object) {
        built = std::unexpected(std::move(object.error()));
      } else {
        const ObjectMeshes object_meshes =
            add_object_meshes(*object, Shown::DrawingElsePhysics, buffer, materials, model);
        built = object_meshes.drawing ? object_meshes.drawing : object_meshes.physics;
        if (object_meshes.warning) scene.warnings.push_back(*object_meshes.warning);
      }
      cached = meshes.emplace(part_id, std::move(built)).first;
    }
    if (!cached->second) {
      scene.warnings.push_back(
          fmt::format("part {} (0x{:08X}) skipped: {}", index, part_id, cached->second.error()));
      continue;
    }
    tinygltf::Node node;
    node.name = fmt::format("part {} 0x{:08X}", index, part_id);
    if (placement != nullptr && index < placement->frames.size()) {
      place(node, placement->frames[index]);
    }
    if (index < setup.part_vectors.size() && is_finite(setup.part_vectors[index])) {
      const common::Vector3& s = setup.part_vectors[index];
      // A scale along the axes: the y-up axes are the z-up ones in another order.
      node.scale = {s.x, s.z, s.y};
    }
    if (const std::optional<BuiltMesh>& built = *cached->second) {
      node.mesh = built->mesh;
      scene.vertices += built->vertices;
      scene.triangles += built->triangles;
    }
    add_node(model, std::move(node));
    ++scene.parts;
  }
  buffer.finish();
  return scene;
}

std::expected<std::string, std::string> encode_gltf(const GltfScene& scene, GltfFormat format) {
  // The library serialises through a JSON library that reports some failures by
  // throwing; none of that leaves this function.
  try {
    std::ostringstream out;
    tinygltf::TinyGLTF writer;
    const bool binary = format == GltfFormat::Binary;
    if (!writer.WriteGltfSceneToStream(&scene.model(), out, !binary, binary)) {
      return std::unexpected(std::string("the glTF writer failed"));
    }
    return std::move(out).str();
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace gltf
