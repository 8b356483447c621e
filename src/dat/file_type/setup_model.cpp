/*
 * Reads and writes setup models field by field, in one order that `unpack` and `pack` share. Keyed
 * tables are gathered into vectors, made into FlatMaps, and written back in key order. Animation
 * hooks keep their payload as raw bytes sized by a per-type table and padded to 4, so writing
 * emits what was read. Optional reference ids treat 0 as absent. `unpack` lets the reader run on
 * after a failure and reports it once through `in.result`; `pack` returns the writer's status.
 */
#include "dat/file_type/setup_model.hpp"

#include <array>
#include <cassert>
#include <limits>

#include <fmt/format.h>

namespace dat {
namespace {

// Payload bytes of each hook type; type 5 is sized by its contents instead.
constexpr std::array<std::uint8_t, AnimationHook::MAX_TYPE + 1> kHookPayloadSize = {
    0, 4, 4, 28, 0, 0, 4, 16, 12, 16, 12, 16, 8, 40, 4, 4, 4, 0, 4, 8, 12, 16, 12, 8, 12, 4, 40,
};

std::uint32_t read_u32(Reader& in) {
  return in.u32();
}

// `count` pairs of a signed key and a record; a repeated key keeps the last record.
// Every pair takes at least its 4-byte key, so a corrupt count ends at the end of
// the input after as many insertions as the bytes could hold.
template <class T, class F>
KeyedTable<T> read_keyed(Reader& in, std::uint64_t count, F&& read_one) {
  std::vector<typename KeyedTable<T>::value_type> read;
  read.reserve(in.reserve_bound(count, 4));
  for (std::uint64_t i = 0; i < count && !in.failed(); ++i) {
    const std::int32_t key = in.i32();
    T value = read_one(in);
    // A pair whose record failed is not kept.
    if (!in.failed()) read.emplace_back(key, std::move(value));
  }
  return KeyedTable<T>::from_read(std::move(read));
}

// The count, then each key (the table already iterates in ascending signed order)
// and its record.
template <class T>
void write_keyed(Writer& out, const KeyedTable<T>& table) {
  // The count goes out as a u32 but must stay within the signed range.
  assert(table.size() <= std::numeric_limits<std::int32_t>::max());
  out.u32(static_cast<std::uint32_t>(table.size()));
  for (const auto& [key, value] : table) {
    out.i32(key);
    value.write(out);
  }
}

// 0 on the wire means absent.
void read_optional_id(Reader& in, std::optional<std::uint32_t>& field) {
  if (const std::uint32_t value = in.u32(); value != 0) field = value;
}

void write_optional_id(Writer& out, const std::optional<std::uint32_t>& id) {
  // A present 0 would be written as 0 and read back as absent.
  assert(id != 0u);
  out.u32(id.value_or(0));
}

}  // namespace

LocationType LocationType::read(Reader& in) {
  auto r = in.record("LocationType");
  return {.part_id = r.u32("part_id"), .frame = r.field("frame", read_frame)};
}

void LocationType::write(Writer& out) const {
  out.u32(part_id);
  write_frame(out, frame);
}

CylSphere CylSphere::read(Reader& in) {
  auto r = in.record("CylSphere");
  return {.origin = r.field("origin", read_vector3),
          .radius = r.f32("radius"),
          .height = r.f32("height")};
}

void CylSphere::write(Writer& out) const {
  write_vector3(out, origin);
  out.f32(radius);
  out.f32(height);
}

LightInfo LightInfo::read(Reader& in) {
  auto r = in.record("LightInfo");
  return {.viewer_space_location = r.field("viewer_space_location", read_frame),
          .color = r.u32("color"),
          .intensity = r.f32("intensity"),
          .falloff = r.f32("falloff"),
          .cone_angle = r.f32("cone_angle")};
}

void LightInfo::write(Writer& out) const {
  write_frame(out, viewer_space_location);
  out.u32(color);
  out.f32(intensity);
  out.f32(falloff);
  out.f32(cone_angle);
}

AnimationHook AnimationHook::read(Reader& in) {
  // The error offset and the padding below are both measured from this hook's first byte.
  const std::size_t start = in.position();
  AnimationHook hook;
  hook.hook_type = in.u32();
  hook.hook_param = in.u32();
  // A failed header leaves `hook_type` meaningless, so it is not checked against the table.
  if (in.failed()) return hook;
  if (hook.hook_type > MAX_TYPE) {
    // The offset given is start + 8, just past the type and param words.
    in.fail_at(fmt::format("Unsupported AnimationHook type: 0x{:08X}", hook.hook_type), start + 8);
    return hook;
  }

  // The payload is reassembled in a Writer so the bytes read, padding included, are kept as
  // stored.
  Writer payload;
  if (hook.hook_type == VARIABLE_TYPE) {
    // A byte and a 16-bit value; bit 15 of the value announces a second one.
    payload.u8(in.u8());
    const std::uint16_t value = in.u16();
    payload.u16(value);
    // Value 0x8001 reads 5 payload bytes: used is 13, padding 3, payload 8. Value 0x0001 reads 3:
    // used 11, padding 1, payload 4.
    if (value & 0x8000) payload.u16(in.u16());
  } else {
    // The type was checked against `MAX_TYPE` above, so the index is inside the table.
    payload.bytes(in.bytes(kHookPayloadSize[hook.hook_type]));
  }
  // The next hook starts on a multiple of 4 counted from this hook's first byte,
  // not from the start of the buffer; the padding stays part of the payload.
  const std::size_t used = in.position() - start;
  // (4 - used % 4) % 4 is 0 when already aligned; a 28-byte payload gives used 36 and no padding.
  payload.bytes(in.bytes((4 - used % 4) % 4));
  hook.payload = payload.take();
  return hook;
}

void AnimationHook::write(Writer& out) const {
  out.u32(hook_type);
  out.u32(hook_param);
  out.bytes(payload);
}

AnimationFrame AnimationFrame::read(Reader& in, std::uint32_t part_count) {
  AnimationFrame frame;
  // The pose count is not stored, so the caller must pass the model's part count; each pose takes
  // 28 bytes.
  frame.frames = read_list<Frame>(in, part_count, 28, read_frame);
  const std::uint32_t hook_count = in.u32();
  // Eight bytes is the smallest hook: its type and param.
  frame.hooks = read_list<AnimationHook>(in, hook_count, 8, AnimationHook::read);
  return frame;
}

void AnimationFrame::write(Writer& out) const {
  // No count is written; the poses must number the model's parts for `read` to find the hook count
  // where it expects.
  for (const Frame& f : frames)
    write_frame(out, f);
  out.u32(static_cast<std::uint32_t>(hooks.size()));
  for (const AnimationHook& hook : hooks)
    hook.write(out);
}

PlacementType PlacementType::read(Reader& in, std::uint32_t part_count) {
  return {.anim_frame = AnimationFrame::read(in, part_count)};
}

std::expected<SetupModel, BinError> SetupModel::unpack(Reader& in) {
  SetupModel m;
  m.id = in.u32();
  m.flags = in.u32();
  // This one count sizes the part list, both optional per-part lists and the poses of every
  // placement.
  const std::uint32_t num_parts = in.u32();
  m.parts = read_list<std::uint32_t>(in, num_parts, 4, read_u32);
  if (m.flags & HAS_PART_VALUES) {
    m.part_values = read_list<std::uint32_t>(in, num_parts, 4, read_u32);
  }
  if (m.flags & HAS_PART_VECTORS) {
    m.part_vectors = read_list<Vector3>(in, num_parts, 12, read_vector3);
  }
  m.locations_a = read_keyed<LocationType>(in, in.u32(), LocationType::read);
  m.locations_b = read_keyed<LocationType>(in, in.u32(), LocationType::read);

  const std::int32_t placement_count = in.i32();
  // After this failure 0 is passed on, so no placement is read from a meaningless count.
  if (placement_count < 0) {
    in.fail(fmt::format("SetupModel 0x{:08X} declared negative placement count {}", m.id,
                        placement_count));
  }
  // Each placement reads `num_parts` poses, captured from the header.
  m.placements = read_keyed<PlacementType>(
      in, in.failed() ? 0 : static_cast<std::uint64_t>(placement_count),
      [num_parts](Reader& r) { return PlacementType::read(r, num_parts); });

  // Twenty bytes per cylinder-sphere and sixteen per sphere, as their records take.
  m.cyl_spheres = read_list<CylSphere>(in, in.u32(), 20, CylSphere::read);
  m.spheres = read_list<Sphere>(in, in.u32(), 16, read_sphere);
  m.scalar_1 = in.f32();
  m.scalar_2 = in.f32();
  m.scalar_3 = in.f32();
  m.scalar_4 = in.f32();
  m.sphere_a = read_sphere(in);
  m.sphere_b = read_sphere(in);
  m.lights = read_keyed<LightInfo>(in, in.u32(), LightInfo::read);
  read_optional_id(in, m.ref_id_1);
  read_optional_id(in, m.ref_id_2);
  read_optional_id(in, m.default_motion_table);
  read_optional_id(in, m.ref_id_4);
  read_optional_id(in, m.ref_id_5);
  return in.result(std::move(m));
}

std::expected<void, BinError> SetupModel::pack(Writer& out) const {
  // The flag bits decide whether each list is written, so a list of another length would shift
  // every later field.
  assert(part_values.size() == ((flags & HAS_PART_VALUES) ? parts.size() : 0));
  assert(part_vectors.size() == ((flags & HAS_PART_VECTORS) ? parts.size() : 0));
  out.u32(id);
  out.u32(flags);
  // Placement poses carry no count of their own and must match this part count.
  out.u32(static_cast<std::uint32_t>(parts.size()));
  for (const std::uint32_t part : parts)
    out.u32(part);
  if (flags & HAS_PART_VALUES) {
    for (const std::uint32_t value : part_values)
      out.u32(value);
  }
  if (flags & HAS_PART_VECTORS) {
    for (const Vector3& v : part_vectors)
      write_vector3(out, v);
  }
  write_keyed(out, locations_a);
  write_keyed(out, locations_b);
  write_keyed(out, placements);
  out.u32(static_cast<std::uint32_t>(cyl_spheres.size()));
  for (const CylSphere& c : cyl_spheres)
    c.write(out);
  out.u32(static_cast<std::uint32_t>(spheres.size()));
  for (const Sphere& s : spheres)
    write_sphere(out, s);
  out.f32(scalar_1);
  out.f32(scalar_2);
  out.f32(scalar_3);
  out.f32(scalar_4);
  write_sphere(out, sphere_a);
  write_sphere(out, sphere_b);
  write_keyed(out, lights);
  write_optional_id(out, ref_id_1);
  write_optional_id(out, ref_id_2);
  write_optional_id(out, default_motion_table);
  write_optional_id(out, ref_id_4);
  write_optional_id(out, ref_id_5);
  return out.status();
}

}  // namespace dat
