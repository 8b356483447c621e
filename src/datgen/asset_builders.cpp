/*
 * Generates synthetic DAT entry payloads from the builder's random helpers (between, chance, grid,
 * pick and rng_). Structured records are filled in as typed values and passed to their encoders,
 * or built through geometry_, while landblocks, landblock info, textures, waves and record blobs
 * are written byte by byte with common::Writer. Cross-references such as setup parts or motion
 * animations are drawn only from the id lists passed in, with a fixed id standing in when no
 * graphics objects are given. Bulk samples for textures and waves come from a SplitMix seeded by
 * two rng_ draws, so the output depends only on rng_'s state.
 */
#include "datgen/asset_builders.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "common/math_records.hpp"
#include "dat/file_type/animation.hpp"
#include "dat/file_type/motion_table.hpp"
#include "dat/file_type/setup_model.hpp"
#include "datgen/motion_builders.hpp"

namespace datgen {

namespace {

// A fast source for bulk samples (texels, sound), where the standard engine would
// take most of the generation time.
class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed odd increment, then mixes it with shifts, xors and
  // multiplies, so a given seed always yields the same sequence.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

constexpr std::uint32_t STYLES[] = {0x003D, 0x003E, 0x003F, 0x0040, 0x0041, 0x0049, 0x008B};
constexpr float FRAMERATES[] = {30, 30, 25, 15, 10};
constexpr std::uint32_t BLOB_ID_PREFIXES[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                                              0x08, 0x0A, 0x0D, 0x20, 0x32, 0x33};
// A 32-bit ARGB texel format.
constexpr std::uint32_t TEXTURE_FORMAT_ARGB = 0x15;
constexpr std::size_t TEXTURE_HEADER = 24;
constexpr std::size_t WAVE_HEADER = 12 + 18;

}  // namespace

// half takes 24 steps of π/24, and the orientation is unit length because cos² + sin² = 1, with
// only its first and last components nonzero; for example, a draw of 12 gives half = π/2 and an
// orientation of (0, 0, 0, 1).
common::Frame AssetBuilder::pose(float limit) {
  const float half = static_cast<float>(between(0, 23)) * std::numbers::pi_v<float> / 24.0f;
  return {.origin = {grid(limit), grid(limit), grid(limit)},
          .orientation = {std::cos(half), 0, 0, std::sin(half)}};
}

// The shape is sized for target_bytes and then given this id, so the encoded object carries the
// caller's id.
common::Bytes AssetBuilder::gfx_obj(std::uint32_t id, std::size_t target_bytes) {
  auto shape = geometry_.plausible_gfx_obj_shape(target_bytes);
  shape.id = id;
  return geometry_.gfx_obj(shape).bytes;
}

common::Bytes AssetBuilder::setup_model(std::uint32_t id, const SetupRefs& refs) {
  dat::SetupModel m;
  m.id = id;
  m.flags = static_cast<std::uint32_t>(between(0, 3));
  // 40% of setups have a single part; the rest have between 2 and 20.
  const int parts = chance(40) ? 1 : between(2, 20);
  for (int i = 0; i < parts; ++i) {
    m.parts.push_back(refs.gfx_objs.empty() ? 0x01000000 : pick(refs.gfx_objs));
  }
  if (m.flags & dat::SetupModel::HAS_PART_VALUES) {
    // The parent of each part; the first has none.
    for (int i = 0; i < parts; ++i) {
      // Each parent index lies below the part's own index, so the parents form a tree rooted at
      // part 0, with 0xFFFFFFFF meaning no parent.
      m.part_values.push_back(i == 0 ? 0xFFFFFFFF : static_cast<std::uint32_t>(between(0, i - 1)));
    }
  }
  if (m.flags & dat::SetupModel::HAS_PART_VECTORS) {
    for (int i = 0; i < parts; ++i) {
      // The scale is 1 in 80% of cases, otherwise 2/8 to 16/8 (0.25 to 2.0), and the same on all
      // three axes.
      const float scale = chance(80) ? 1.0f : static_cast<float>(between(2, 16)) / 8.0f;
      m.part_vectors.push_back({scale, scale, scale});
    }
  }
  // part_id is drawn from 0 to parts − 1, so a location always names an existing part.
  const auto location = [&] {
    return dat::LocationType{.part_id = static_cast<std::uint32_t>(between(0, parts - 1)),
                             .frame = pose(2)};
  };
  for (int key = 1, n = between(0, 3); key <= n; ++key)
    m.locations_a.insert_or_assign(key, location());
  for (int key = 1, n = between(0, 2); key <= n; ++key)
    m.locations_b.insert_or_assign(key, location());
  for (int key = 0, n = between(1, 2); key < n; ++key) {
    dat::AnimationFrame frame;
    for (int i = 0; i < parts; ++i)
      frame.frames.push_back(pose(2));
    if (chance(20))
      frame.hooks.push_back(random_hook(rng_, static_cast<std::uint32_t>(between(0, 26))));
    // Placement keys run from 0x65 upward, one or two of them, each frame holding one pose per
    // part.
    m.placements.insert_or_assign(0x65 + key, dat::PlacementType{std::move(frame)});
  }
  if (chance(50)) {
    // The added 0.1 keeps the radius and height positive even when grid returns 0.
    m.cyl_spheres.push_back({.origin = {0, 0, 0},
                             .radius = std::abs(grid(2)) + 0.1f,
                             .height = std::abs(grid(3)) + 0.1f});
  }
  for (int i = 0, n = between(0, 3); i < n; ++i) {
    m.spheres.push_back(
        {.center = {grid(1), grid(1), grid(2)}, .radius = std::abs(grid(2)) + 0.1f});
  }
  m.scalar_1 = std::abs(grid(3));
  m.scalar_2 = std::abs(grid(2));
  m.scalar_3 = 0.5f;
  m.scalar_4 = 0.5f;
  m.sphere_a = {.center = {0, 0, grid(2)}, .radius = std::abs(grid(3)) + 0.1f};
  m.sphere_b = {.center = {0, 0, grid(2)}, .radius = std::abs(grid(3)) + 0.1f};
  if (chance(15)) {
    for (int key = 0, n = between(1, 2); key < n; ++key) {
      // The top byte of the colour is forced to 0xFF, and only the low 24 bits are random.
      m.lights.insert_or_assign(
          key,
          dat::LightInfo{.viewer_space_location = pose(2),
                         .color = 0xFF000000 | static_cast<std::uint32_t>(between(0, 0xFFFFFF)),
                         .intensity = std::abs(grid(1)),
                         .falloff = std::abs(grid(8)),
                         .cone_angle = 0});
    }
  }
  // Each optional reference is drawn only when its id list is non-empty.
  if (!refs.motion_tables.empty() && chance(75)) m.default_motion_table = pick(refs.motion_tables);
  if (!refs.sound_tables.empty() && chance(60)) m.ref_id_4 = pick(refs.sound_tables);
  if (!refs.script_tables.empty() && chance(40)) m.ref_id_5 = pick(refs.script_tables);
  return setup_model_bytes(m);
}

common::Bytes AssetBuilder::animation(std::uint32_t id) {
  dat::Animation a;
  a.id = id;
  // 70% of animations carry position frames, with one position frame per animation frame.
  a.flags = chance(70) ? dat::Animation::HAS_POS_FRAMES : 0;
  a.num_parts = static_cast<std::uint32_t>(between(1, 20));
  a.num_frames = static_cast<std::uint32_t>(between(5, 60));
  // A gait: the same step forward every frame, give or take a centimetre.
  const float step = static_cast<float>(between(0, 24)) / 100.0f;
  for (std::uint32_t f = 0; f < a.num_frames; ++f) {
    if (a.flags & dat::Animation::HAS_POS_FRAMES) {
      a.pos_frames.push_back({.origin = {grid(0.01f, 1000), step + grid(0.01f, 1000), 0},
                              .orientation = {1, 0, 0, 0}});
    }
    dat::AnimationFrame frame;
    // Every frame gets one pose per part, so part_frames holds num_frames entries of num_parts
    // poses each.
    for (std::uint32_t p = 0; p < a.num_parts; ++p)
      frame.frames.push_back(pose(1));
    if (chance(8))
      frame.hooks.push_back(random_hook(rng_, static_cast<std::uint32_t>(between(0, 26))));
    a.part_frames.push_back(std::move(frame));
  }
  return animation_bytes(a);
}

common::Bytes AssetBuilder::motion_table(std::uint32_t id,
                                         std::span<const std::uint32_t> animations) {
  // When no animation ids are given, this yields an empty list whatever low is.
  const auto anims = [&](int low, int high) {
    std::vector<dat::AnimRef> refs;
    if (animations.empty()) return refs;
    for (int i = 0, n = between(low, high); i < n; ++i) {
      refs.push_back({.anim_id = pick(animations),
                      .word_1 = 0,
                      .word_2 = 0xFFFFFFFF,
                      .framerate = pick(FRAMERATES)});
    }
    return refs;
  };
  const auto vector = [&](int percent) -> std::optional<common::Vector3> {
    if (!chance(percent)) return std::nullopt;
    return common::Vector3{0, grid(4), 0};
  };

  dat::MotionTable t;
  t.id = id;
  std::vector<std::uint32_t> styles;
  // pick can repeat a style, and repeats collapse in value_map and cycles through
  // insert_or_assign; two draws of the same style give one entry.
  for (int i = 0, n = between(1, 4); i < n; ++i)
    styles.push_back(pick(STYLES));
  // The default is the first drawn style with its top bit set.
  t.default_value = 0x80000000 | styles.front();
  for (const std::uint32_t style : styles)
    t.value_map.insert_or_assign(0x80000000 | style, 0x41000003);
  for (std::size_t s = 0; s < styles.size(); ++s) {
    for (const std::uint16_t motion : CYCLE_MOTIONS) {
      // The first style has every motion, so that 5 and 7 always come up.
      if (s > 0 && !chance(60)) continue;
      // The key packs the style into the high 16 bits and the motion into the low 16.
      t.cycles.insert_or_assign((styles[s] << 16) | motion,
                                motion_data(anims(1, 3), vector(15), vector(10)));
    }
  }
  for (int i = 0, n = between(0, 6); i < n; ++i) {
    // The low half of these keys lies in 0x0100–0x01FF, and colliding keys overwrite earlier ones.
    t.motion_map_b.insert_or_assign(
        (pick(STYLES) << 16) | static_cast<std::uint32_t>(between(0x0100, 0x01FF)),
        motion_data(anims(0, 1), vector(30)));
  }
  for (int i = 0, n = between(2, 8); i < n; ++i) {
    dat::MotionDataMap links;
    for (int j = 0, m = between(1, 4); j < m; ++j) {
      // Duplicate motions collapse, so a link map can end up with fewer than m entries.
      links.insert_or_assign(0x40000000 | pick(CYCLE_MOTIONS), motion_data(anims(1, 2)));
    }
    t.motion_map_c.insert_or_assign((pick(STYLES) << 16) | pick(CYCLE_MOTIONS), std::move(links));
  }
  return motion_table_bytes(t);
}

common::Bytes AssetBuilder::env_cell(std::uint32_t id, int cells_in_landblock, double stab_mean) {
  // For example, a stab_mean of 1.3 rounds to 3, so stab_count lies in [0, 3], and the max with 0
  // keeps the upper bound non-negative.
  const int most_stabs = static_cast<int>(std::lround(2 * stab_mean));
  const EnvCellShape shape{
      .id = id,
      .stabs = chance(70),
      .trailing_id = false,
      .surfaces = between(1, 8),
      .portals = between(1, 6),
      .cell_refs = between(0, std::min(40, 2 * cells_in_landblock)),
      .stab_count = between(0, std::max(most_stabs, 0)),
      .neighbour_cells = cells_in_landblock,
  };
  return geometry_.env_cell(shape).bytes;
}

common::Bytes AssetBuilder::landblock(std::uint32_t id) {
  common::Writer out;
  out.u32(id);
  out.u32(chance(60) ? 1 : 0);
  // Terrain words and heights over a 9 × 9 grid: one ground type with patches of
  // another, and hills that rise and fall smoothly.
  const int ground = between(0, 31);
  const int patch = between(0, 31);
  // 81 words, one per point of the 9 × 9 grid.
  for (int i = 0; i < 81; ++i) {
    const int type = chance(80) ? ground : patch;
    const int scenery = chance(70) ? 0 : between(0, 31);
    // Scenery fills bits 11 and up, type bits 2–6, and bit 0 is set 3% of the time; both values
    // fit 5 bits, so scenery 3, type 5 and the bit give 0x1815.
    out.u16(static_cast<std::uint16_t>((scenery << 11) | (type << 2) | (chance(3) ? 1 : 0)));
  }
  const int base = between(0, 180);
  const int slope_x = between(-6, 6);
  const int slope_y = between(-6, 6);
  for (int x = 0; x < 9; ++x) {
    for (int y = 0; y < 9; ++y) {
      // Each height is a plane plus ±2 of jitter, clamped to 0..255; with base 180 and both slopes
      // 6, the corner x = y = 8 gives 276 ± 2, clamped to 255.
      out.u8(static_cast<std::uint8_t>(
          std::clamp(base + slope_x * x + slope_y * y + between(-2, 2), 0, 255)));
    }
  }
  out.u8(0);
  return out.take();
}

common::Bytes AssetBuilder::landblock_info(std::uint32_t id, int cells) {
  common::Writer out;
  out.u32(id);
  out.u32(static_cast<std::uint32_t>(cells));
  const int objects = between(0, 12);
  out.u32(static_cast<std::uint32_t>(objects));
  for (int i = 0; i < objects; ++i) {
    out.u32((chance(50) ? 0x01000000 : 0x02000000) |
            static_cast<std::uint32_t>(between(0, 0xFFFF)));
    common::write_frame(out, pose(96));
  }
  // A landblock with cells always gets at least one building.
  const int buildings = cells > 0 ? between(1, 3) : between(0, 1);
  out.u32(static_cast<std::uint32_t>(buildings));
  for (int i = 0; i < buildings; ++i) {
    out.u32(0x01000000 | static_cast<std::uint32_t>(between(0, 0xFFFF)));
    common::write_frame(out, pose(96));
    out.u32(static_cast<std::uint32_t>(between(0, 4)));
    const int portals = between(1, 4);
    out.u32(static_cast<std::uint32_t>(portals));
    for (int p = 0; p < portals; ++p) {
      out.u16(static_cast<std::uint16_t>(between(0, 3)));
      // Portal cell ids are 0x0100 plus an index below cells; with no cells every portal names
      // 0x0100.
      out.u16(static_cast<std::uint16_t>(0x0100 + between(0, std::max(cells - 1, 0))));
      out.u16(static_cast<std::uint16_t>(between(0, 5)));
      out.u16(0);
    }
  }
  out.u16(0);
  out.u16(8);
  return out.take();
}

common::Bytes AssetBuilder::texture(std::uint32_t id, std::size_t size) {
  // The width is 256 from 128 KiB, 128 from 32 KiB, and 64 below that.
  const std::uint32_t width = size >= (128 << 10) ? 256 : size >= (32 << 10) ? 128 : 64;
  const std::size_t texels = std::max<std::size_t>(size, TEXTURE_HEADER + 1) - TEXTURE_HEADER;
  // The height rounds up, so the texel data can exceed size: size 40000 gives width 128, 39976
  // texel bytes, 9994 texels and height 79, making 40472 bytes in all.
  const auto height = static_cast<std::uint32_t>((texels / 4 + width - 1) / width);
  common::Writer out;
  out.u32(id);
  out.u32(0);
  out.u32(width);
  out.u32(height);
  out.u32(TEXTURE_FORMAT_ARGB);
  // The six u32 words make the 24-byte header, the last being the pixel byte count.
  out.u32(width * height * 4);
  common::Bytes bytes = out.take();
  bytes.reserve(bytes.size() + std::size_t{width} * height * 4);

  // Per channel a gentle gradient in 1/16 steps per texel, three bits of noise on
  // top: zstd keeps about three fifths of it, as of the game's textures.
  int base[3];
  int dx[3];
  int dy[3];
  for (int c = 0; c < 3; ++c) {
    // Bases are kept in 1/16 units so that slopes of −6..6 move the colour by fractions of a level
    // per texel before the >> 4.
    base[c] = between(0, 255) << 4;
    dx[c] = between(-6, 6);
    dy[c] = between(-6, 6);
  }
  SplitMix noise((std::uint64_t{rng_()} << 32) | rng_());
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const std::uint64_t r = noise.next();
      for (int c = 0; c < 3; ++c) {
        const int smooth =
            (base[c] + dx[c] * static_cast<int>(x) + dy[c] * static_cast<int>(y)) >> 4;
        // Each channel takes its own 3 bits of r, at bits 0, 3 and 6, and the texel ends with an
        // 0xFF byte.
        bytes.push_back(
            static_cast<std::uint8_t>(smooth + static_cast<int>((r >> (3 * c)) & 0x07)));
      }
      bytes.push_back(0xFF);
    }
  }
  return bytes;
}

common::Bytes AssetBuilder::wave(std::uint32_t id, std::size_t size) {
  // Samples fill what is left after the 30-byte header, at least one; size 1000 gives 485 samples
  // and exactly 1000 bytes.
  const std::size_t samples = (std::max(size, WAVE_HEADER + 2) - WAVE_HEADER) / 2;
  // The header, then the format: PCM, mono, 22050 samples and 44100 bytes per
  // second, 2-byte blocks of 16 bits, no extra bytes.
  common::Writer out;
  // The three u32 words make the 12 header bytes: the id, the format's length of 18, and the
  // data's byte count.
  for (const std::uint32_t v : {id, std::uint32_t{18}, static_cast<std::uint32_t>(2 * samples)})
    out.u32(v);
  for (const std::uint16_t v : {1, 1})
    out.u16(v);
  for (const std::uint32_t v : {22050, 44100})
    out.u32(v);
  for (const std::uint16_t v : {2, 16, 0})
    out.u16(v);

  // A decaying tone with noise, as a sound effect is.
  const double period = between(20, 200);
  SplitMix noise((std::uint64_t{rng_()} << 32) | rng_());
  for (std::size_t i = 0; i < samples; ++i) {
    // The envelope falls from 12000 at the start to about 12000·e⁻³ ≈ 597 at the end.
    const double envelope =
        12000.0 * std::exp(-3.0 * static_cast<double>(i) / static_cast<double>(samples));
    const double tone = envelope * std::sin(2 * std::numbers::pi * static_cast<double>(i) / period);
    // The noise adds −256..255, so samples stay within about ±12256, inside the int16 range.
    out.i16(static_cast<std::int16_t>(tone + static_cast<double>(noise.next() % 512) - 256));
  }
  return out.take();
}

common::Bytes AssetBuilder::record_blob(std::uint32_t id, std::size_t size) {
  common::Writer out;
  out.u32(id);
  // Words are written only while a whole 4-byte word still fits, and the zero padding then brings
  // the blob to exactly size bytes; a size below 4 still yields the 4-byte id.
  while (out.position() + 4 <= size) {
    // The mix is 40% small counts, 25% floats, 20% id-like words and 15% all-zero or all-one
    // words.
    const int kind = between(0, 99);
    if (kind < 40) {
      out.u32(static_cast<std::uint32_t>(between(0, 64)));
    } else if (kind < 65) {
      out.f32(grid(8, 64));
    } else if (kind < 85) {
      // A prefix from the table fills the top byte, and the low bits are 1..0x3FFF, so the low
      // part is never zero.
      out.u32((pick(BLOB_ID_PREFIXES) << 24) | static_cast<std::uint32_t>(between(1, 0x3FFF)));
    } else {
      out.u32(chance(50) ? 0 : 0xFFFFFFFF);
    }
  }
  while (out.position() < size)
    out.u8(0);
  return out.take();
}

}  // namespace datgen
