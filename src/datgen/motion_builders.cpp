/*
 * Builds random animation hooks, frames, setup models and motion tables from a caller's mt19937,
 * plus small fixed animations and setups. Animations and motion tables are then written by hand in
 * wire order, while setup models go through their own pack. Each random helper wraps the caller's
 * generator in a Random that holds it by reference, so draws continue one sequence and a seed
 * fixes every output. Hook payload sizes come from this file's own table, and random_setup_model
 * puts one hook of every type into its first placement.
 */
#include "datgen/motion_builders.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <numeric>

namespace datgen {
namespace {

// Written out again here rather than taken from the codec, so that a wrong entry in
// either shows up as a failed round trip.
constexpr std::array<std::uint8_t, 27> kPayloadSize = {
    0,  4,  4,  28, 0,  4 /*type 5: 3 + 1 padding*/,
    4,  16, 12, 16, 12, 16,
    8,  40, 4,  4,  4,  0,
    4,  8,  12, 16, 12, 8,
    12, 4,  40,
};

// Holds the generator by reference, so every Random made over it advances the same stream.
struct Random {
  std::mt19937& rng;
  std::uint32_t u32() { return static_cast<std::uint32_t>(rng()); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(rng()); }
  std::uint32_t below(std::uint32_t n) {
    // n must be at least 1, giving the range [0, n-1].
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  }
  bool coin() { return below(2) == 1; }
  // Any bit pattern: NaN payloads, infinities and negative zero included.
  float f32() { return std::bit_cast<float>(u32()); }
  common::Vector3 vector3() { return {f32(), f32(), f32()}; }
  common::Frame frame() {
    return {.origin = vector3(), .orientation = {f32(), f32(), f32(), f32()}};
  }
  common::Sphere sphere() { return {.center = vector3(), .radius = f32()}; }
  std::optional<std::uint32_t> optional_id() {
    if (coin()) return std::nullopt;
    return u32() | 1;  // never 0, which would read back as absent
  }
  // Keys across the whole signed range, half of them negative, many near zero.
  std::int32_t key() { return static_cast<std::int32_t>(u32()) >> below(32); }
};

// Per entry: key, u8 anim count, extra byte and flags, zero padding, 16 bytes per anim, then each
// vector that is present; since presence alone decides the vectors, the flags agree only when
// built by motion_data.
void write_motion_data_map(common::Writer& out, const dat::MotionDataMap& map) {
  out.u32(static_cast<std::uint32_t>(map.size()));
  for (const auto& [key, data] : map) {
    out.u32(key);
    out.u8(static_cast<std::uint8_t>(data.anims.size()));
    out.u8(data.extra_byte);
    out.u8(data.flags);
    // Padding is measured from the start of the whole Writer; after an aligned 4-byte key and
    // three bytes it comes to one zero byte.
    while (out.position() % 4 != 0)
      out.u8(0);
    for (const dat::AnimRef& ref : data.anims) {
      out.u32(ref.anim_id);
      out.u32(ref.word_1);
      out.u32(ref.word_2);
      out.f32(ref.framerate);
    }
    if (data.velocity) common::write_vector3(out, *data.velocity);
    if (data.second_vector) common::write_vector3(out, *data.second_vector);
  }
}

dat::MotionDataMap random_motion_data_map(Random& r) {
  dat::MotionDataMap map;
  // Up to four entries, fewer when keys collide, since insert_or_assign keeps the last.
  const std::uint32_t count = r.below(5);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::vector<dat::AnimRef> anims(r.below(4));
    for (auto& ref : anims)
      ref = {r.u32(), r.u32(), r.u32(), r.f32()};
    auto data = motion_data(std::move(anims), r.coin() ? std::optional(r.vector3()) : std::nullopt,
                            r.coin() ? std::optional(r.vector3()) : std::nullopt);
    data.extra_byte = r.u8();
    // Low 16 bits 5 and 7 are the keys the derivation looks at.
    const std::uint32_t key = r.coin() ? (r.u32() & 0xFFFF0000) | (r.coin() ? 5 : 7) : r.u32();
    map.insert_or_assign(key, std::move(data));
  }
  return map;
}

}  // namespace

std::size_t hook_payload_size(std::uint32_t hook_type, bool second_value) {
  assert(hook_type < kPayloadSize.size());
  // Type 5 with a second value holds a u8 and two u16, 5 bytes padded to 8; without it, 3 bytes
  // padded to the table's 4.
  if (hook_type == 5 && second_value) return 8;  // 5 bytes + 3 padding
  return kPayloadSize[hook_type];
}

dat::AnimationHook random_hook(std::mt19937& rng, std::uint32_t hook_type) {
  Random r{rng};
  dat::AnimationHook hook{.hook_type = hook_type, .hook_param = r.u32(), .payload = {}};
  if (hook_type == 5) {
    const bool second = r.coin();
    // Bit 15 of the value marks whether the second u16 follows.
    const std::uint16_t value =
        static_cast<std::uint16_t>((r.u32() & 0x7FFF) | (second ? 0x8000 : 0));
    common::Writer payload;
    payload.u8(r.u8());
    payload.u16(value);
    if (second) payload.u16(static_cast<std::uint16_t>(r.u32()));
    // Padding bytes are kept as read, whatever they hold.
    while (payload.position() < hook_payload_size(5, second))
      payload.u8(r.u8());
    hook.payload = payload.take();
  } else {
    // Other types get a payload of exactly the table's size, 0 for types 0, 4 and 17, filled with
    // random bytes.
    hook.payload.resize(hook_payload_size(hook_type));
    for (auto& byte : hook.payload)
      byte = r.u8();
  }
  return hook;
}

dat::AnimationFrame random_animation_frame(std::mt19937& rng, std::uint32_t part_count) {
  Random r{rng};
  dat::AnimationFrame frame;
  for (std::uint32_t i = 0; i < part_count; ++i)
    frame.frames.push_back(r.frame());
  // Up to three hooks, each of a random type 0..26.
  const std::uint32_t hooks = r.below(4);
  for (std::uint32_t i = 0; i < hooks; ++i)
    frame.hooks.push_back(random_hook(rng, r.below(27)));
  return frame;
}

dat::SetupModel random_setup_model(std::mt19937& rng) {
  Random r{rng};
  dat::SetupModel m;
  m.id = 0x02000000 | (r.u32() & 0xFFFFFF);
  // Bits other than 0x1 and 0x2 select nothing but must survive.
  m.flags = r.below(4) | (r.coin() ? 0x10000004 : 0);
  const std::uint32_t num_parts = r.below(4);
  for (std::uint32_t i = 0; i < num_parts; ++i)
    m.parts.push_back(r.u32());
  if (m.flags & 0x1) {
    for (std::uint32_t i = 0; i < num_parts; ++i)
      m.part_values.push_back(r.u32());
  }
  if (m.flags & 0x2) {
    for (std::uint32_t i = 0; i < num_parts; ++i)
      m.part_vectors.push_back(r.vector3());
  }
  for (auto* table : {&m.locations_a, &m.locations_b}) {
    const std::uint32_t count = r.below(4);
    for (std::uint32_t i = 0; i < count; ++i)
      table->insert_or_assign(r.key(), dat::LocationType{r.u32(), r.frame()});
  }
  // At least one placement, so begin() below always finds an entry even when keys collide.
  const std::uint32_t placements = 1 + r.below(3);
  for (std::uint32_t i = 0; i < placements; ++i) {
    m.placements.insert_or_assign(r.key(),
                                  dat::PlacementType{random_animation_frame(rng, num_parts)});
  }
  std::array<std::uint32_t, 27> types;
  std::iota(types.begin(), types.end(), 0u);
  std::shuffle(types.begin(), types.end(), rng);
  // All 27 hook types, in shuffled order, go onto the first placement's frame, so every setup
  // carries one hook of each type.
  auto& every_type = m.placements.begin()->second.anim_frame.hooks;
  for (const std::uint32_t type : types)
    every_type.push_back(random_hook(rng, type));

  const std::uint32_t cylinders = r.below(3);
  for (std::uint32_t i = 0; i < cylinders; ++i)
    m.cyl_spheres.push_back({r.vector3(), r.f32(), r.f32()});
  const std::uint32_t spheres = r.below(3);
  for (std::uint32_t i = 0; i < spheres; ++i)
    m.spheres.push_back(r.sphere());
  m.scalar_1 = r.f32();
  m.scalar_2 = r.f32();
  m.scalar_3 = r.f32();
  m.scalar_4 = r.f32();
  m.sphere_a = r.sphere();
  m.sphere_b = r.sphere();
  const std::uint32_t lights = r.below(3);
  for (std::uint32_t i = 0; i < lights; ++i) {
    m.lights.insert_or_assign(r.key(),
                              dat::LightInfo{r.frame(), r.u32(), r.f32(), r.f32(), r.f32()});
  }
  // Each reference id is absent half the time and never 0 when present.
  m.ref_id_1 = r.optional_id();
  m.ref_id_2 = r.optional_id();
  m.default_motion_table = r.optional_id();
  m.ref_id_4 = r.optional_id();
  m.ref_id_5 = r.optional_id();
  return m;
}

dat::MotionTable random_motion_table(std::mt19937& rng) {
  Random r{rng};
  dat::MotionTable t;
  t.id = 0x09000000 | (r.u32() & 0xFFFFFF);
  t.default_value = r.u32();
  const std::uint32_t values = r.below(4);
  for (std::uint32_t i = 0; i < values; ++i)
    t.value_map.insert_or_assign(r.u32(), r.u32());
  t.cycles = random_motion_data_map(r);
  t.motion_map_b = random_motion_data_map(r);
  // Zero to two inner maps keyed by random words.
  const std::uint32_t inner = r.below(3);
  for (std::uint32_t i = 0; i < inner; ++i)
    t.motion_map_c.insert_or_assign(r.u32(), random_motion_data_map(r));
  return t;
}

dat::MotionData motion_data(std::vector<dat::AnimRef> anims,
                            std::optional<common::Vector3> velocity,
                            std::optional<common::Vector3> second_vector) {
  dat::MotionData data;
  data.anims = std::move(anims);
  data.velocity = velocity;
  data.second_vector = second_vector;
  // Flag bits 0x1 and 0x2 track which vectors are present, matching what write_motion_data_map
  // writes.
  data.flags = static_cast<std::uint8_t>((velocity ? 0x1 : 0) | (second_vector ? 0x2 : 0));
  return data;
}

dat::Animation root_motion_animation(std::uint32_t id, const std::vector<common::Vector3>& origins,
                                     bool with_root_motion) {
  dat::Animation a;
  a.id = id;
  a.flags = with_root_motion ? 0x1 : 0;
  a.num_parts = 0;
  a.num_frames = static_cast<std::uint32_t>(origins.size());
  for (const common::Vector3& origin : origins) {
    // Each origin becomes a position frame with identity orientation {1, 0, 0, 0}; with num_parts
    // 0 each part frame is empty, but one is still added per frame.
    if (with_root_motion) a.pos_frames.push_back({.origin = origin, .orientation = {1, 0, 0, 0}});
    a.part_frames.emplace_back();
  }
  return a;
}

dat::SetupModel setup_with_motion_table(std::uint32_t id, std::uint32_t motion_table) {
  dat::SetupModel m;
  m.id = id;
  // 0 leaves default_motion_table absent instead of storing 0.
  if (motion_table != 0) m.default_motion_table = motion_table;
  return m;
}

common::Bytes animation_bytes(const dat::Animation& a) {
  common::Writer out;
  out.u32(a.id);
  out.u32(a.flags);
  out.u32(a.num_parts);
  out.u32(a.num_frames);
  // Position frames are written only under flag 0x1, then one part frame per entry; num_frames is
  // written as stored, not recounted.
  if (a.flags & 0x1) {
    for (const common::Frame& f : a.pos_frames)
      common::write_frame(out, f);
  }
  for (const dat::AnimationFrame& f : a.part_frames)
    f.write(out);
  return out.take();
}

common::Bytes motion_table_bytes(const dat::MotionTable& t) {
  common::Writer out;
  out.u32(t.id);
  out.u32(t.default_value);
  out.u32(static_cast<std::uint32_t>(t.value_map.size()));
  for (const auto& [key, value] : t.value_map) {
    out.u32(key);
    out.u32(value);
  }
  write_motion_data_map(out, t.cycles);
  write_motion_data_map(out, t.motion_map_b);
  out.u32(static_cast<std::uint32_t>(t.motion_map_c.size()));
  for (const auto& [key, map] : t.motion_map_c) {
    out.u32(key);
    write_motion_data_map(out, map);
  }
  return out.take();
}

common::Bytes setup_model_bytes(const dat::SetupModel& model) {
  common::Writer out;
  // The model is packed by its own codec, unlike animations and motion tables.
  const auto packed = model.pack(out);
  assert(packed.has_value());
  (void)packed;
  return out.take();
}

}  // namespace datgen
