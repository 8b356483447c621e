// Plausible assets of every family that the sample DATs hold, each the bytes of one
// DAT entry whose own id is its file id. The ids an asset refers to (its parts, its
// motion table, the animations of a cycle) are handed in by the caller, so that the
// references of a sample DAT resolve inside it.
//
// Decoded records are written through the same writers as the test builders
// (GeometryBuilder with plausible values, the setup codec, animation_bytes,
// motion_table_bytes); the families the converter never decodes are blobs shaped
// like their records: ids, counts, small indices and floats on a grid, which
// compress about as well as the game's data does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <random>
#include <span>

#include "common/binary.hpp"
#include "datgen/geometry_builders.hpp"

namespace datgen {

// What a setup model may name.
struct SetupRefs {
  std::span<const std::uint32_t> gfx_objs{};
  std::span<const std::uint32_t> motion_tables{};
  std::span<const std::uint32_t> sound_tables{};
  std::span<const std::uint32_t> script_tables{};
};

// Low 16 bits of the motion keys that a motion table's cycles use; 5 and 7 are the
// ones whose velocity the converter derives from root motion.
inline constexpr std::uint16_t CYCLE_MOTIONS[] = {0x0003, 0x0005, 0x0006, 0x0007, 0x000D,
                                                  0x000F, 0x0010, 0x0015, 0x0040, 0x0111};

class AssetBuilder {
 public:
  explicit AssetBuilder(std::uint32_t seed) : rng_(seed), geometry_(seed, Values::Plausible) {}

  // A graphics object of about `target_bytes` with a drawing mesh and most of the
  // time a physics mesh, each with its BSP tree.
  common::Bytes gfx_obj(std::uint32_t id, std::size_t target_bytes);
  // A setup of 1 to 20 parts with placements, hooks, collision shapes, sometimes
  // lights, and most of the time a default motion table.
  common::Bytes setup_model(std::uint32_t id, const SetupRefs& refs);
  // An animation of 1 to 20 parts and 5 to 60 frames, most with root motion.
  common::Bytes animation(std::uint32_t id);
  // A motion table whose cycles, modifiers and links refer to `animations` (none
  // when it is empty); every motion of CYCLE_MOTIONS comes up.
  common::Bytes motion_table(std::uint32_t id, std::span<const std::uint32_t> animations);
  // An environment cell of a landblock with `cells_in_landblock` cells: portals and
  // cell references name its siblings; `stab_mean` placed objects on average.
  common::Bytes env_cell(std::uint32_t id, int cells_in_landblock, double stab_mean);
  // The 252-byte terrain record of a landblock (low half 0xFFFF).
  common::Bytes landblock(std::uint32_t id);
  // The object and building record of a landblock (low half 0xFFFE).
  common::Bytes landblock_info(std::uint32_t id, int cells);
  // A 32-bit texture of `size` bytes or a little more: a header, then smooth colour
  // gradients with a few bits of noise in every channel.
  common::Bytes texture(std::uint32_t id, std::size_t size);
  // A sound of `size` bytes: a wave header, then 16-bit samples of a noisy tone.
  common::Bytes wave(std::uint32_t id, std::size_t size);
  // An opaque record of `size` bytes (at least 4) that starts with its id.
  common::Bytes record_blob(std::uint32_t id, std::size_t size);

 private:
  // A value in [low, high].
  int between(int low, int high) { return std::uniform_int_distribution(low, high)(rng_); }
  bool chance(int percent) { return between(1, 100) <= percent; }
  float grid(float limit, int steps_per_unit = 256) {
    const int steps = static_cast<int>(limit * static_cast<float>(steps_per_unit));
    return static_cast<float>(between(-steps, steps)) / static_cast<float>(steps_per_unit);
  }
  // One element of an array or span, which must not be empty.
  template <class Values>
  auto pick(const Values& values) {
    return values[static_cast<std::size_t>(between(0, static_cast<int>(std::size(values)) - 1))];
  }
  common::Frame pose(float limit);

  std::mt19937 rng_;
  GeometryBuilder geometry_;
};

}  // namespace datgen
