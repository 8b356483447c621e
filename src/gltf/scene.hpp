// Graphics objects and setup models as glTF 2.0 scenes, built with tinygltf (which
// no user of this module sees).
//
// A graphics object gives a node per mesh it has: "drawing" (positions, normals and
// the texture coordinates its polygons name) and "physics" (positions). A setup
// gives a node per part, placed by its default placement frame and scaled by its
// per-part scale where it has one; a part shows its drawing mesh, or its physics
// mesh when it has none (as in a pruned object). Polygons become triangle fans in
// their stored order; two-sided ones get the reversed triangles too. Each surface
// index gets a plain material of its own colour.
//
// The game's axes are z-up, glTF's y-up: every position and normal (x, y, z) is
// written as (x, z, -y), a rotation of the frame by -90° about X, and rotations are
// turned the same way. Units stay metres.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dat/file_type/gfx_obj.hpp"
#include "dat/file_type/setup_model.hpp"

// The glTF model itself; only this module's source and its tests see inside it.
namespace tinygltf {
class Model;
}

namespace gltf {

enum class GltfFormat {
  Binary,  // .glb: the JSON and the buffer in one binary container
  Json,    // .gltf: JSON with the buffer embedded as a data URI
};

// The format a file name asks for by its extension (.glb or .gltf), if any.
[[nodiscard]] std::optional<GltfFormat> gltf_format_of(const std::filesystem::path& path);

// A built scene with what it holds and what went wrong on the way.
class GltfScene {
 public:
  // An empty scene of a model that names this program as its generator.
  GltfScene();
  GltfScene(GltfScene&&) noexcept;
  GltfScene& operator=(GltfScene&&) noexcept;
  ~GltfScene();

  tinygltf::Model& model() { return *model_; }
  const tinygltf::Model& model() const { return *model_; }
  // The nodes of the scene: a graphics object's meshes, or a setup's parts.
  std::size_t node_count() const;

  std::uint64_t vertices = 0;   // glTF vertices, counted once per node that shows them
  std::uint64_t triangles = 0;  // likewise
  std::uint32_t parts = 0;      // parts placed (setups only)
  // One line each, without a "Warning: " prefix: dropped polygons (one line per
  // object) and skipped parts.
  std::vector<std::string> warnings{};

 private:
  std::unique_ptr<tinygltf::Model> model_;
};

// A setup's part by its id: the decoded graphics object, or why there is none.
using PartLookup = std::function<std::expected<dat::GfxObj, std::string>(std::uint32_t part_id)>;

// The object as a scene of its drawing and physics meshes. Never fails: polygons
// that name no vertex, or a vertex whose coordinates are not finite, are dropped.
GltfScene gltf_from_gfx_obj(const dat::GfxObj& object);
// The setup as a scene of its parts, each looked up once by id; a part that cannot
// be had is skipped with a warning.
GltfScene gltf_from_setup(const dat::SetupModel& setup, const PartLookup& parts);

// The bytes of the file in `format`, or the library's message.
[[nodiscard]] std::expected<std::string, std::string> encode_gltf(const GltfScene& scene,
                                                                  GltfFormat format);

}  // namespace gltf
