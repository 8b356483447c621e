/*
 * Checks SetupModel::unpack and pack, and AnimationFrame::read and write, against a model written
 * field by field with common::Writer. fixture_bytes takes a Fixture that sets only the location
 * keys, the lights and any trailing bytes. The same writer therefore gives both the stored input
 * (unsorted keys, a repeated light key, trailing bytes) and the canonical bytes pack is expected
 * to emit. The tests cover every parsed field, canonical packing, pruning and random round trips.
 * They also cover exact error messages, truncation at every length, absent trailing ids and hook
 * padding.
 */
#include "dat/file_type/setup_model.hpp"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "datgen/motion_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using common::Reader;
using common::Writer;
using testing_support::hex;
using testing_support::to_hex;

// A model with every field holding a distinct value, written field by field.
struct Fixture {
  // Written in this order; pack is expected to emit them sorted as signed values.
  std::vector<std::int32_t> location_keys;                     // in stored order
  // Repeated keys are allowed here so that the handling of duplicates can be tested.
  std::vector<std::pair<std::int32_t, std::uint32_t>> lights;  // key, color
  // When set, three bytes follow the model, and unpack must leave them unread.
  bool trailing = false;
};

// Writes seven f32 values seed, seed + 1/8, up to seed + 6/8. For key 5 the seventh value is 5.75,
// which the unpack test reads back as orientation.z.
void write_frame_of(Writer& out, float seed) {
  for (int i = 0; i < 7; ++i)
    out.f32(seed + static_cast<float>(i) / 8);
}

// By field: 52 bytes of id, flags, parts, part values and part vectors; then 4 + 36 per location;
// then 4 for locations_b. The tests' offsets 276 and 360 follow from these sizes with three
// locations.
common::Bytes fixture_bytes(const Fixture& f) {
  Writer out;
  out.u32(0x02000010);  // id
  out.u32(0x00000007);  // flags: part values, part vectors, and a bit that selects nothing
  out.u32(2);           // num_parts
  out.u32(0x01000001);
  out.u32(0x01000002);
  out.u32(10);  // part values
  out.u32(20);
  for (int i = 1; i <= 6; ++i)
    out.f32(static_cast<float>(i));                             // part vectors
  out.u32(static_cast<std::uint32_t>(f.location_keys.size()));  // locations_a
  for (const std::int32_t key : f.location_keys) {
    out.i32(key);
    // part_id is key + 100, so key -1 gives the 99 checked below.
    out.u32(static_cast<std::uint32_t>(key + 100));
    write_frame_of(out, static_cast<float>(key));
  }
  out.u32(0);  // locations_b
  out.u32(1);  // placements
  out.i32(-3);
  // No frame count is written: the unpack test expects two frames here, the same as num_parts.
  write_frame_of(out, 30);
  write_frame_of(out, 40);
  out.u32(2);  // hooks
  // Each hook is a u32 type, a u32 param and a payload; the type-5 payload is 4 bytes here, and
  // type 1 carries 01020304.
  out.bytes(hex("05000000 77000000 AA 0100 EE"));
  out.bytes(hex("01000000 78000000 01020304"));
  out.u32(1);  // cyl_spheres
  for (int i = 1; i <= 5; ++i)
    out.f32(static_cast<float>(i * 10));
  out.u32(1);  // spheres
  for (int i = 1; i <= 4; ++i)
    out.f32(static_cast<float>(-i));
  out.f32(1.5f);  // scalars
  out.f32(2.5f);
  out.f32(3.5f);
  out.f32(4.5f);
  for (int i = 0; i < 4; ++i)
    out.f32(100 + static_cast<float>(i));  // sphere_a
  for (int i = 0; i < 4; ++i)
    out.f32(200 + static_cast<float>(i));  // sphere_b
  out.u32(static_cast<std::uint32_t>(f.lights.size()));
  for (const auto& [key, color] : f.lights) {
    out.i32(key);
    write_frame_of(out, 50);
    out.u32(color);
    out.f32(0.25f);
    out.f32(0.5f);
    out.f32(0.75f);
  }
  // The zeros written for ref_id_1 and ref_id_4 unpack as nullopt, and AbsentTrailingIdsPackAsZero
  // checks that they are written back as zero.
  out.u32(0);  // ref_id_1
  out.u32(0x0A000001);
  out.u32(0x09000004);  // default_motion_table
  out.u32(0);
  out.u32(0x0A000005);
  if (f.trailing) out.bytes(hex("DE AD BE"));
  return out.take();
}

// Location keys 5, -1 and 2 are out of order, key 7 has two lights, and three trailing bytes
// follow the model.
const Fixture kStored = {{5, -1, 2}, {{7, 1}, {7, 2}}, true};

std::expected<dat::SetupModel, common::BinError> unpack(const common::Bytes& bytes) {
  Reader in(bytes);
  return dat::SetupModel::unpack(in);
}

// A failed pack is only a non-fatal expectation; whatever was written is still returned.
common::Bytes pack(const dat::SetupModel& model) {
  Writer out;
  EXPECT_TRUE(model.pack(out).has_value());
  return out.take();
}

// The fixture sets flags 7, so part values and part vectors are both present. Three bytes remain
// because of the trailing bytes.
TEST(SetupModel, UnpacksEveryFieldInWireOrder) {
  const auto bytes = fixture_bytes(kStored);
  Reader in(bytes);
  const auto m = dat::SetupModel::unpack(in);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(in.remaining(), 3u);  // the trailing bytes are left unread

  EXPECT_EQ(m->id, 0x02000010u);
  EXPECT_EQ(m->flags, 7u);
  EXPECT_EQ(m->parts, (std::vector<std::uint32_t>{0x01000001, 0x01000002}));
  EXPECT_EQ(m->part_values, (std::vector<std::uint32_t>{10, 20}));
  EXPECT_EQ(m->part_vectors, (std::vector<common::Vector3>{{1, 2, 3}, {4, 5, 6}}));
  ASSERT_EQ(m->locations_a.size(), 3u);
  // The locations map is keyed by the signed key, and key -1 was written with part_id 99.
  EXPECT_EQ(m->locations_a.at(-1).part_id, 99u);
  EXPECT_EQ(m->locations_a.at(5).frame.orientation.z, 5.75f);
  EXPECT_TRUE(m->locations_b.empty());
  ASSERT_EQ(m->placements.size(), 1u);
  const auto& placement = m->placements.at(-3).anim_frame;
  ASSERT_EQ(placement.frames.size(), 2u);
  EXPECT_EQ(placement.frames[1].origin.x, 40.0f);
  ASSERT_EQ(placement.hooks.size(), 2u);
  EXPECT_EQ(placement.hooks[0].hook_type, 5u);
  EXPECT_EQ(placement.hooks[0].hook_param, 0x77u);
  EXPECT_EQ(to_hex(placement.hooks[0].payload), "AA 01 00 EE");
  EXPECT_EQ(to_hex(placement.hooks[1].payload), "01 02 03 04");
  ASSERT_EQ(m->cyl_spheres.size(), 1u);
  EXPECT_EQ(m->cyl_spheres[0].origin, (common::Vector3{10, 20, 30}));
  EXPECT_EQ(m->cyl_spheres[0].radius, 40.0f);
  EXPECT_EQ(m->cyl_spheres[0].height, 50.0f);
  ASSERT_EQ(m->spheres.size(), 1u);
  EXPECT_EQ(m->spheres[0], (common::Sphere{{-1, -2, -3}, -4}));
  EXPECT_EQ(m->scalar_1, 1.5f);
  EXPECT_EQ(m->scalar_4, 4.5f);
  EXPECT_EQ(m->sphere_a, (common::Sphere{{100, 101, 102}, 103}));
  EXPECT_EQ(m->sphere_b, (common::Sphere{{200, 201, 202}, 203}));
  // The second of two lights with the same key survives.
  ASSERT_EQ(m->lights.size(), 1u);
  EXPECT_EQ(m->lights.at(7).color, 2u);
  EXPECT_EQ(m->lights.at(7).cone_angle, 0.75f);
  EXPECT_EQ(m->ref_id_1, std::nullopt);
  EXPECT_EQ(m->ref_id_2, 0x0A000001u);
  EXPECT_EQ(m->default_motion_table, 0x09000004u);
  EXPECT_EQ(m->ref_id_4, std::nullopt);
  EXPECT_EQ(m->ref_id_5, 0x0A000005u);
}

// The expected canonical bytes have keys -1, 2, 5, only the later light (color 2), and no trailing
// bytes. After prune() the lights map is empty, so a zero light count is written.
TEST(SetupModel, PacksKeysInSignedOrderAndDropsDuplicatesAndTrailingBytes) {
  auto m = unpack(fixture_bytes(kStored));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(to_hex(pack(*m)), to_hex(fixture_bytes({{-1, 2, 5}, {{7, 2}}, false})));

  m->prune();
  EXPECT_TRUE(m->lights.empty());
  EXPECT_EQ(to_hex(pack(*m)), to_hex(fixture_bytes({{-1, 2, 5}, {}, false})));
}

// Bytes are compared after a second pack rather than comparing models. default_motion_table is
// checked on its own as well.
TEST(SetupModel, CanonicalModelsRoundTripByteForByte) {
  std::mt19937 rng(0x5E7u);
  for (int i = 0; i < 200; ++i) {
    const auto model = datgen::random_setup_model(rng);
    const auto bytes = pack(model);
    Reader in(bytes);
    const auto again = dat::SetupModel::unpack(in);
    ASSERT_TRUE(again.has_value()) << i << ": " << again.error().message();
    EXPECT_EQ(in.remaining(), 0u) << i;
    ASSERT_EQ(to_hex(pack(*again)), to_hex(bytes)) << i;
    EXPECT_EQ(again->default_motion_table, model.default_motion_table);
  }
}

// id, flags 0, no parts, two empty location tables; the placement count follows.
constexpr std::string_view kNoParts = "01000002 00000000 00000000 00000000 00000000";

// The negative placement count FFFFFFFF is reported as -1, and hook types 27 and FFFFFFFF are both
// rejected. For truncation, the message lists field contexts from the innermost outward, joined by
// semicolons.
TEST(SetupModel, ReportsItsOwnErrors) {
  struct Case {
    std::string name;
    common::Bytes bytes;
    std::string message;
  };
  const auto no_parts = std::string(kNoParts);
  const auto full = fixture_bytes(kStored);
  // Offsets in the fixture: the CylSphere's radius, and the first light's frame.
  constexpr std::size_t kCylRadius = 276;
  constexpr std::size_t kFirstLight = 360;
  // These asserts pin both offsets against the fixture, so a change to fixture_bytes fails here
  // before the truncation cases are misread. 276 is the CylSphere's 12-byte origin plus one, and
  // 360 is the light count plus the key.
  ASSERT_EQ(to_hex(common::ByteSpan(full).subspan(kCylRadius, 4)), "00 00 20 42");   // 40.0f
  ASSERT_EQ(to_hex(common::ByteSpan(full).subspan(kFirstLight, 4)), "00 00 48 42");  // 50.0f
  // The cut at kCylRadius + 2 ends halfway through radius. The cut at kFirstLight + 6 ends after
  // origin's x and two bytes into its y.
  const Case cases[] = {
      {"negative placement count", hex(no_parts + "FFFFFFFF 00000000"),
       "SetupModel 0x02000001 declared negative placement count -1 at 0x18"},
      {"hook type 27", hex(no_parts + "01000000 00000000 01000000 1B000000 00000000"),
       "Unsupported AnimationHook type: 0x0000001B at 0x28"},
      {"hook type far above 26", hex(no_parts + "01000000 00000000 01000000 FFFFFFFF 00000000"),
       "Unsupported AnimationHook type: 0xFFFFFFFF at 0x28"},
      {"end inside a CylSphere", common::Bytes(full.begin(), full.begin() + kCylRadius + 2),
       "failed to fill whole buffer (While parsing field 'radius' in CylSphere)"},
      {"end inside a LightInfo", common::Bytes(full.begin(), full.begin() + kFirstLight + 6),
       "failed to fill whole buffer (While parsing field 'y' in Vector3; While parsing field "
       "'origin' in Frame; While parsing field 'viewer_space_location' in LightInfo)"},
  };
  for (const auto& c : cases) {
    const auto m = unpack(c.bytes);
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().message(), c.message) << c.name;
  }
}

// With a single light and no trailing bytes, every byte is needed, so every shorter prefix must
// fail with end of input.
TEST(SetupModel, EveryTruncationEndsInEndOfInput) {
  const auto full = fixture_bytes({{5, -1, 2}, {{7, 1}}, false});
  for (std::size_t size = 0; size < full.size(); ++size) {
    const auto m = unpack(common::Bytes(full.begin(), full.begin() + size));
    ASSERT_FALSE(m.has_value()) << size;
    EXPECT_TRUE(m.error().is_end_of_input()) << size;
  }
}

// The zero counts are followed by 12 zero floats (four scalars, sphere_a, sphere_b), a zero light
// count and five zero ids.
TEST(SetupModel, AbsentTrailingIdsPackAsZero) {
  const auto bytes =
      hex(std::string(kNoParts) + "00000000 00000000 00000000" +  // placements, cylinders, spheres
          std::string(8 * 12, '0') + "00000000" + std::string(8 * 5, '0'));
  const auto m = unpack(bytes);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_FALSE(m->ref_id_1 || m->ref_id_2 || m->default_motion_table || m->ref_id_4 || m->ref_id_5);
  // Packing gives back the exact input, so each absent id is written as a zero word.
  EXPECT_EQ(pack(*m), bytes);
}

// The frame is read one byte into the buffer, and the payload of the first hook (a type-5 hook)
// differs in length between cases. The second hook is read correctly only if padding is measured
// from where the hook starts.
TEST(AnimationFrame, HookPaddingCountsFromTheHooksFirstByte) {
  struct Case {
    std::string_view hook;  // a type-5 hook as stored
    std::string_view payload;
  };
  const Case cases[] = {
      {"05000000 00000000 11 0100 22", "11 01 00 22"},
      {"05000000 00000000 11 0180 3344 556677", "11 01 80 33 44 55 66 77"},
      {"05000000 00000000 11 FF7F 22", "11 FF 7F 22"},
  };
  for (const auto& c : cases) {
    // Hook count 2: the type-5 hook, then a type-14 hook with its 4 payload bytes.
    const auto frame = hex("02000000" + std::string(c.hook) + "0E000000 99000000 01020304");
    // One byte ahead of the frame: padding counted from the buffer's first byte
    // would differ from padding counted from the hook's first byte.
    auto bytes = hex("FF");
    bytes.insert(bytes.end(), frame.begin(), frame.end());

    Reader in(bytes);
    // Consuming the leading FF puts the frame at buffer offset 1.
    in.u8();
    // The frame bytes begin directly with the hook count, so 0 is passed and no frame records come
    // before the hooks.
    const auto f = dat::AnimationFrame::read(in, 0);
    ASSERT_FALSE(in.failed()) << c.hook << ": " << in.error().message();
    EXPECT_EQ(in.remaining(), 0u) << c.hook;
    ASSERT_EQ(f.hooks.size(), 2u);
    EXPECT_EQ(to_hex(f.hooks[0].payload), c.payload);
    EXPECT_EQ(f.hooks[1].hook_type, 0x0Eu);
    EXPECT_EQ(f.hooks[1].hook_param, 0x99u);
    EXPECT_EQ(to_hex(f.hooks[1].payload), "01 02 03 04");

    Writer out;
    f.write(out);
    // The writer emits the frame without the leading byte, and the output must match it byte for
    // byte, padding included.
    EXPECT_EQ(to_hex(out.bytes()), to_hex(frame));
  }
}

}  // namespace
