// glTF export: whatever the decoders accept exports without a crash, encodes as a
// .glb that tinygltf reads back, and the file holds what the exporter counted. The
// first byte chooses the asset: even, a graphics object; odd, a setup model whose
// every part is the graphics object that follows it, or missing when none decodes.
#include <cstdint>
#include <string>

#include <tiny_gltf.h>

#include "dat/file_type/gfx_obj.hpp"
#include "dat/file_type/setup_model.hpp"
#include "fuzz/fuzz_support.hpp"
#include "gltf/scene.hpp"

namespace {

// Decodes `bytes` as a graphics object → it, or the decoder's message.
std::expected<dat::GfxObj, std::string> object_from(common::ByteSpan bytes) {
  common::Reader in(bytes);
  auto object = dat::GfxObj::unpack(in);
  if (!object) return std::unexpected(object.error().message());
  return std::move(*object);
}

void check(const gltf::GltfScene& scene) {
  const auto bytes = gltf::encode_gltf(scene, gltf::GltfFormat::Binary);
  fuzz::require(bytes.has_value(), "a built scene does not encode");
  tinygltf::TinyGLTF loader;
  tinygltf::Model model;
  std::string error, warning;
  const bool loaded = loader.LoadBinaryFromMemory(
      &model, &error, &warning, reinterpret_cast<const unsigned char*>(bytes->data()),
      static_cast<unsigned int>(bytes->size()));
  fuzz::require(loaded, "an encoded scene does not load");
  fuzz::require(model.nodes.size() == scene.model().nodes.size(), "nodes lost on the way");
  std::uint64_t vertices = 0;
  std::uint64_t triangles = 0;
  for (const auto& node : model.nodes) {
    if (node.mesh < 0) continue;
    for (const auto& primitive : model.meshes.at(static_cast<std::size_t>(node.mesh)).primitives) {
      const auto& position =
          model.accessors.at(static_cast<std::size_t>(primitive.attributes.at("POSITION")));
      fuzz::require(position.minValues.size() == 3 && position.maxValues.size() == 3,
                    "positions without bounds");
      vertices += position.count;
      triangles += model.accessors.at(static_cast<std::size_t>(primitive.indices)).count / 3;
    }
  }
  fuzz::require(vertices == scene.vertices && triangles == scene.triangles,
                "the file does not hold what was counted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  common::Reader in(common::ByteSpan(data + 1, size - 1));
  if (data[0] % 2 == 0) {
    const auto object = dat::GfxObj::unpack(in);
    if (object) check(gltf::gltf_from_gfx_obj(*object));
    return 0;
  }
  const auto setup = dat::SetupModel::unpack(in);
  if (!setup) return 0;
  const common::ByteSpan rest(data + 1 + in.position(), size - 1 - in.position());
  check(gltf::gltf_from_setup(*setup, [&](std::uint32_t) { return object_from(rest); }));
  return 0;
}
