/*
 * Builds small portal DATs in a scratch directory with the datgen writer, opens them as a
 * DatDatabase and checks what derive_motion_kinematics extracts from them. The result has setup
 * defaults keyed by setup id and, for each motion table, cycle kinematics keyed by motion key.
 * Successful results are compared as the hex of MotionKinematics::write, so the byte layout is
 * pinned together with the values. Failures are compared by ToolError kind and by the full
 * message. The last test adds the asset to a QPK archive and reads it back.
 */
#include "dat2qpk/motion_derivation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "datgen/dat_writer.hpp"
#include "datgen/motion_builders.hpp"
#include "qpk/reader.hpp"
#include "testing/bytes.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using common::Vector3;
using dat::AnimRef;
using datgen::animation_bytes;
using datgen::motion_data;
using datgen::motion_table_bytes;
using datgen::root_motion_animation;
using datgen::setup_model_bytes;
using datgen::setup_with_motion_table;
using testing_support::to_hex;

// These ids serve both as DAT file ids and as the ids stored inside the table and the animations.
// A file whose inner id differs is treated as not holding that animation.
constexpr std::uint32_t kTable = 0x09000001;
constexpr std::uint32_t kAnimA = 0x03000001;
constexpr std::uint32_t kAnimB = 0x03000002;
constexpr std::uint32_t kAnimC = 0x03000003;

// A portal DAT built from (file id, bytes) pairs, in a scratch directory per test.
class MotionDerivation : public ::testing::Test {
 protected:
  // Writes each pair as one DAT file under its id, checks that the DAT opens as a portal DAT, and
  // returns the derivation's result unchanged so that callers can test both success and failure.
  std::expected<dat2qpk::MotionKinematics, dat2qpk::ToolError> derive(
      const std::vector<std::pair<std::uint32_t, common::Bytes>>& files) {
    datgen::DatWriter writer(1024);
    for (const auto& [id, bytes] : files)
      writer.add(id, bytes);
    const auto path = dir_ / "portal.dat";
    const auto written = writer.write(path);
    EXPECT_TRUE(written.has_value()) << written.error().message();
    auto db = dat::DatDatabase::open(path);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    EXPECT_EQ(db->kind(), dat::DatKind::PortalDat);
    return dat2qpk::derive_motion_kinematics(*db);
  }

  testing_support::ScratchDir dir_;
};

// Goes through the same write used for archives, so a comparison covers field order and encoding
// as well as values.
std::string asset_hex(const dat2qpk::MotionKinematics& k) {
  common::Writer out;
  EXPECT_TRUE(k.write(out).has_value());
  return to_hex(out.bytes());
}

dat::MotionTable table_with(std::uint32_t id, std::uint32_t default_value,
                            dat::MotionDataMap cycles) {
  dat::MotionTable t;
  t.id = id;
  t.default_value = default_value;
  t.cycles = std::move(cycles);
  return t;
}

// Root-motion animation with one frame per origin. Derivation sums these origins to get a
// displacement.
common::Bytes animation(std::uint32_t id, const std::vector<Vector3>& origins) {
  return animation_bytes(root_motion_animation(id, origins));
}

// The second and third fields stay at 1 and 2 in every test, so only the animation id and the
// framerate vary.
AnimRef ref(std::uint32_t anim_id, float framerate) {
  return {anim_id, 1, 2, framerate};
}

// Neither file is a setup or a motion table, and the animation is referenced by nothing, so the
// output is the sixteen-byte empty asset.
TEST_F(MotionDerivation, PortalWithoutSetupsOrTablesGivesTheEmptyAsset) {
  const auto k = derive({{0x01000001, testing_support::hex("00 11 22 33")},
                         {kAnimA, animation(kAnimA, {{0, 1, 0}})}});
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(asset_hex(*k), "4B 54 4F 4D 01 00 00 00 00 00 00 00 00 00 00 00");
}

TEST_F(MotionDerivation, SetupDefaultsAndStatedVelocities) {
  const auto k = derive({
      {0x02000001, setup_model_bytes(setup_with_motion_table(0x02000001, kTable))},
      {0x02000002, setup_model_bytes(setup_with_motion_table(0x02000002, 0))},
      {kTable, motion_table_bytes(table_with(
                   kTable, 0x3D, {{7, motion_data({ref(kAnimA, 30)}, Vector3{30, 0, 0})}}))},
  });
  ASSERT_TRUE(k.has_value()) << k.error().message();
  // The setup with no default motion table has no entry; the stated velocity is
  // taken as it is, and its animation (absent from the DAT) is never read.
  EXPECT_EQ(asset_hex(*k),
            "4B 54 4F 4D 01 00 00 00 01 00 00 00 01 00 00 02 01 00 00 09 01 00 00 00 "
            "01 00 00 09 3D 00 00 00 01 00 00 00 07 00 00 00 01 00 00 F0 41 00 00 00 00 "
            "00 00 00 00");
}

TEST_F(MotionDerivation, CycleKinematics) {
  const Vector3 up{0, 1, 0};
  const Vector3 down{0, -1, 0};
  const Vector3 side{0, 0, -2};
  struct Case {
    std::string name;
    std::uint32_t key;
    dat::MotionData data;
    std::optional<Vector3> velocity;
  };
  // Derived velocity is the length of the summed origins, divided by the frame count and
  // multiplied by the first framerate, and it is placed on x. For kAnimA, (0, 2, 0) over 2 frames
  // is 1 per frame, times 30, giving (30, 0, 0). kAnimB cancels to a zero velocity rather than
  // none. Keys with low bits 3 or 6, an animation built without root motion, and an empty
  // reference list all give no velocity. A stated velocity is kept without reading its animation.
  const Case cases[] = {
      {"root motion", 7, motion_data({ref(kAnimA, 30)}), Vector3{30, 0, 0}},
      {"high key bits ignored", 0x41230005, motion_data({ref(kAnimA, 30)}), Vector3{30, 0, 0}},
      {"frames cancel out", 7, motion_data({ref(kAnimB, 30)}), Vector3{0, 0, 0}},
      // Frames of both animations are summed together, (0, 6, 0) over 4 frames, and
      // only the first rate counts.
      {"first rate", 5, motion_data({ref(kAnimA, 30), ref(kAnimC, 10)}), Vector3{45, 0, 0}},
      // Counted twice: (0, 8, 0) over 6 frames, where once would give (0, 6, 0) over 4.
      {"reference twice", 5, motion_data({ref(kAnimA, 6), ref(kAnimA, 1), ref(kAnimC, 1)}),
       Vector3{(8.0f / 6.0f) * 6.0f, 0, 0}},
      {"no root motion", 7, motion_data({ref(0x03000004, 30)}), std::nullopt},
      {"low bits 3", 3, motion_data({ref(kAnimA, 30)}), std::nullopt},
      {"low bits 6", 6, motion_data({ref(kAnimA, 30)}), std::nullopt},
      {"no references", 5, motion_data({}), std::nullopt},
      {"stated", 5, motion_data({ref(0x03000099, 30)}, Vector3{1.5f, 0, 0}), Vector3{1.5f, 0, 0}},
      {"second vector kept", 3, motion_data({}, std::nullopt, side), std::nullopt},
      {"derived beside a second vector", 7, motion_data({ref(kAnimA, 30)}, std::nullopt, side),
       Vector3{30, 0, 0}},
  };
  // Every case uses the same four animation files; only the single cycle in the table changes.
  for (const auto& c : cases) {
    const auto k = derive({
        {kTable, motion_table_bytes(table_with(kTable, 0, {{c.key, c.data}}))},
        {kAnimA, animation(kAnimA, {up, up})},
        {kAnimB, animation(kAnimB, {up, down})},
        {kAnimC, animation(kAnimC, {{0, 2, 0}, {0, 2, 0}})},
        {0x03000004, animation_bytes(root_motion_animation(0x03000004, {up, up}, false))},
    });
    ASSERT_TRUE(k.has_value()) << c.name << ": " << k.error().message();
    // The at() calls require the cycle to be present even when its velocity is empty, so a dropped
    // cycle fails the test instead of comparing equal.
    const auto& cycle = k->tables.at(kTable).cycles.at(c.key);
    EXPECT_EQ(cycle.velocity, c.velocity) << c.name;
    // The second vector is passed through exactly as given, whether a velocity is derived or not.
    EXPECT_EQ(cycle.second_vector, c.data.second_vector) << c.name;
  }
}

TEST_F(MotionDerivation, VelocityIsSinglePrecisionInTheStatedOrder) {
  // Chosen so that every other precision or order of operations gives another float.
  const std::vector<Vector3> origins = {{6.94688034f, 0.158433914f, 1.37108421f},
                                        {-4.76900864f, 2.12883568f, -2.85876799f},
                                        {8.00545883f, -7.83869362f, 7.86632729f}};
  const float rate = 29.97f;

  // The stated computation, written out here independently of the derivation.
  float sx = 0, sy = 0, sz = 0;
  // These double sums feed only the all-double alternative.
  double dx = 0, dy = 0, dz = 0;
  for (const auto& o : origins) {
    sx = sx + o.x, sy = sy + o.y, sz = sz + o.z;
    dx = dx + o.x, dy = dy + o.y, dz = dz + o.z;
  }
  // Squares are added as y, then x, then z, in float, and the square root is divided by the frame
  // count before the rate is applied. This is the order the derivation must match.
  const float d2 = (sy * sy + sx * sx) + sz * sz;
  const float expected = (std::sqrt(d2) / 3.0f) * rate;

  const double dd2 = (double{sy} * sy + double{sx} * sx) + double{sz} * sz;
  const float others[] = {
      static_cast<float>(std::sqrt(dy * dy + dx * dx + dz * dz) / 3.0 * rate),  // all double
      (std::sqrt(static_cast<float>(dd2)) / 3.0f) * rate,                       // squares in double
      static_cast<float>((std::sqrt(double{d2}) / 3.0) * rate),                 // tail in double
      (std::sqrt(sx * sx + (sy * sy + sz * sz)) / 3.0f) * rate,                 // other grouping
      (std::sqrt(d2) * rate) / 3.0f,                                            // rate first
  };
  // Guards the test itself: if an alternative rounded to the same float, the final check could not
  // tell that ordering apart from the expected one.
  for (const float other : others)
    ASSERT_NE(other, expected);

  const auto k = derive({
      {kTable, motion_table_bytes(table_with(kTable, 0, {{7, motion_data({ref(kAnimA, rate)})}}))},
      {kAnimA, animation(kAnimA, origins)},
  });
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_EQ(k->tables.at(kTable).cycles.at(7).velocity, (Vector3{expected, 0, 0}));
}

// Two files hold table 0x09000005 and two setups claim 0x02000009. Results are keyed by the id
// inside the file, not by the file id, and the later file replaces the earlier one. Tables named
// only by setups need not exist.
TEST_F(MotionDerivation, LaterFilesWinForTheSameOwnId) {
  const auto k = derive({
      {0x09000001, motion_table_bytes(table_with(0x09000005, 1, {}))},
      {0x09000002, motion_table_bytes(table_with(0x09000005, 2, {}))},
      {0x02000001, setup_model_bytes(setup_with_motion_table(0x02000009, 0x0900000A))},
      {0x02000002, setup_model_bytes(setup_with_motion_table(0x02000009, 0x0900000B))},
  });
  ASSERT_TRUE(k.has_value()) << k.error().message();
  ASSERT_EQ(k->tables.size(), 1u);
  EXPECT_EQ(k->tables.at(0x09000005).default_value, 2u);
  EXPECT_TRUE(k->tables.at(0x09000005).cycles.empty());
  EXPECT_EQ(k->setup_defaults, (std::map<std::uint32_t, std::uint32_t>{{0x02000009, 0x0900000B}}));
}

// In each case exactly one file fails to parse. The results show that setups are read before
// tables and tables before the animations they reference, and that the first failure ends the
// derivation with an AssetDerivation error.
TEST_F(MotionDerivation, FailuresStopTheDerivationInReadingOrder) {
  const auto bad_setup = testing_support::hex("01000002 00000000");
  const auto bad_table = testing_support::hex("01000009 00000000 01000000");
  const auto bad_animation =
      testing_support::hex("01000003 00000000 00000000 01000000 01000000 1B000000 00000000");
  const auto good_table =
      motion_table_bytes(table_with(kTable, 0, {{7, motion_data({ref(kAnimA, 30)})}}));
  struct Case {
    std::string name;
    std::vector<std::pair<std::uint32_t, common::Bytes>> files;
    dat2qpk::ToolError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"setup first",
       {{0x02000001, bad_setup}, {kTable, bad_table}},
       dat2qpk::ToolError::Kind::AssetDerivation,
       "Failed to derive required asset: failed to parse setup model 0x02000001: failed to fill "
       "whole buffer"},
      {"negative placement count",
       {{0x02000001, testing_support::hex("01000002 00000000 00000000 00000000 00000000 "
                                          "FFFFFFFF")}},
       dat2qpk::ToolError::Kind::AssetDerivation,
       "Failed to derive required asset: failed to parse setup model 0x02000001: SetupModel "
       "0x02000001 declared negative placement count -1 at 0x18"},
      {"table before animations",
       {{kTable, bad_table}, {kAnimA, bad_animation}},
       dat2qpk::ToolError::Kind::AssetDerivation,
       "Failed to derive required asset: failed to parse motion table 0x09000001: failed to "
       "fill whole buffer"},
      {"animation",
       {{kTable, good_table}, {kAnimA, bad_animation}},
       dat2qpk::ToolError::Kind::AssetDerivation,
       "Failed to derive required asset: failed to parse animation 0x03000001: Unsupported "
       "AnimationHook type: 0x0000001B at 0x1C"},
      // The file exists but files its animation under another id.
      {"missing animation",
       {{kTable, good_table}, {kAnimA, animation(0x03000077, {{0, 1, 0}})}},
       dat2qpk::ToolError::Kind::AssetDerivation,
       "Failed to derive required asset: missing animation 0x03000001 while deriving motion "
       "kinematics"},
  };
  for (const auto& c : cases) {
    const auto k = derive(c.files);
    ASSERT_FALSE(k.has_value()) << c.name;
    EXPECT_EQ(k.error().kind(), c.kind) << c.name;
    EXPECT_EQ(k.error().message(), c.message) << c.name;
  }
}

// The referenced kAnimB has no file at all, so the DAT read itself fails. This gives DatRead,
// unlike a file that exists under another inner id, which gives AssetDerivation.
TEST_F(MotionDerivation, UnreadableAnimationIsADatReadError) {
  const auto k = derive({
      {kTable, motion_table_bytes(table_with(kTable, 0, {{7, motion_data({ref(kAnimB, 30)})}}))},
  });
  ASSERT_FALSE(k.has_value());
  EXPECT_EQ(k.error().kind(), dat2qpk::ToolError::Kind::DatRead);
  EXPECT_TRUE(k.error().message().starts_with("Failed to read file 0x03000002 from DAT: "))
      << k.error().message();
}

// The asset goes into the quillmere/core namespace with file type 0xFFFFFF01. A second add with
// the same id is refused with QpkWrite naming the output path, and the first entry survives, so
// the finished archive holds exactly one unpruned entry whose bytes equal a direct write.
TEST(MotionKinematicsAsset, IsAddedUnderItsOwnNamespaceIdAndType) {
  testing_support::ScratchDir dir;
  const auto output = dir / "out.qpk";
  dat2qpk::MotionKinematics kinematics;
  kinematics.setup_defaults[0x02000001] = kTable;
  common::Writer expected;
  ASSERT_TRUE(kinematics.write(expected).has_value());

  auto writer = qpk::QpkStreamWriter::create(output);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  const auto added = dat2qpk::write_motion_kinematics_asset(kinematics, *writer, output);
  ASSERT_TRUE(added.has_value()) << added.error().message();
  // A second asset is refused by the archive, and the refusal names the archive.
  const auto again = dat2qpk::write_motion_kinematics_asset(kinematics, *writer, output);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), dat2qpk::ToolError::Kind::QpkWrite);
  EXPECT_EQ(again.error().message(), "Failed to write QPK archive to " + output.string() +
                                         ": Duplicate namespaced file quillmere/core:4D4F544B "
                                         "detected");
  // finish is called on an rvalue, so the writer is used up here and the archive can then be
  // opened for reading.
  ASSERT_TRUE(std::move(*writer).finish().has_value());

  const auto archive = qpk::QpkReader::open(output);
  ASSERT_TRUE(archive.has_value()) << archive.error().message();
  ASSERT_EQ(archive->entries().size(), 1u);
  const auto* entry = archive->find("quillmere/core", 0x4D4F544B);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->file_type, 0xFFFFFF01u);
  EXPECT_FALSE(entry->pruned());
  const auto data = archive->read(*entry);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(to_hex(*data), to_hex(expected.bytes()));
}

}  // namespace
