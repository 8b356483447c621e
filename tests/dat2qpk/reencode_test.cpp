/*
 * Checks reencode_pruned across its cases. For graphics objects, both environment cell codes and
 * setup models, it decodes the entry, drops data and encodes it again, returning the result marked
 * pruned. Input that fails to decode comes back unchanged and unmarked, and every other type
 * passes through. The expected pruned bytes come from the datgen builders, which produce each
 * object both whole and already pruned.
 */
#include "dat2qpk/reencode.hpp"

#include <gtest/gtest.h>

#include <string>

#include "dat/file_type.hpp"
#include "datgen/geometry_builders.hpp"
#include "datgen/motion_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using testing_support::to_hex;

TEST(ReencodePruned, GraphicsObjectIsPrunedAndMarked) {
  datgen::GeometryBuilder builder(11);
  const auto built = builder.gfx_obj({.trailing_id = true});
  // The object must differ from its pruned form, or the comparison below would prove nothing.
  ASSERT_NE(built.bytes, built.pruned);
  const auto result = dat2qpk::reencode_pruned(dat::DatFileType::GfxObj, built.bytes);
  EXPECT_TRUE(result.pruned);
  EXPECT_EQ(to_hex(result.data), to_hex(built.pruned));
}

// Four bytes after a complete object are not carried into the re-encoded result.
TEST(ReencodePruned, TrailingBytesAreNotReencoded) {
  datgen::GeometryBuilder builder(12);
  const auto built = builder.gfx_obj({});
  auto bytes = built.bytes;
  bytes.insert(bytes.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  const auto result = dat2qpk::reencode_pruned(dat::DatFileType::GfxObj, bytes);
  EXPECT_TRUE(result.pruned);
  EXPECT_EQ(to_hex(result.data), to_hex(built.pruned));
}

TEST(ReencodePruned, UndecodableGraphicsObjectIsKeptAsRead) {
  datgen::GeometryBuilder builder(13);
  auto bytes = builder.gfx_obj({}).bytes;
  bytes.pop_back();  // ends inside the drawing tree's last node
  const auto result = dat2qpk::reencode_pruned(dat::DatFileType::GfxObj, bytes);
  EXPECT_FALSE(result.pruned);
  EXPECT_EQ(result.data, bytes);
}

// The same cell bytes are checked under both type codes. With three surfaces and one stab, the
// pruned form must be exactly 6 bytes shorter.
TEST(ReencodePruned, BothEnvironmentCellCodesLoseTheirSurfaces) {
  for (const std::uint32_t type : {dat::DatFileType::Environment, dat::DatFileType::EnvCell}) {
    datgen::GeometryBuilder builder(type);
    const auto built = builder.env_cell({.stabs = true, .surfaces = 3, .stab_count = 1});
    const auto result = dat2qpk::reencode_pruned(type, built.bytes);
    EXPECT_TRUE(result.pruned) << type;
    EXPECT_EQ(to_hex(result.data), to_hex(built.pruned)) << type;
    EXPECT_EQ(result.data.size(), built.bytes.size() - 6);
  }
}

// Two lights are added so there is something to drop. The expected result is the same model
// encoded with no lights, so every other field must survive unchanged.
TEST(ReencodePruned, SetupModelLosesItsLightsOnly) {
  std::mt19937 rng(15);
  auto model = datgen::random_setup_model(rng);
  model.lights[-3] = {};
  model.lights[7] = {};
  const auto result =
      dat2qpk::reencode_pruned(dat::DatFileType::Setup, datgen::setup_model_bytes(model));
  ASSERT_TRUE(result.pruned);
  model.lights.clear();
  EXPECT_EQ(to_hex(result.data), to_hex(datgen::setup_model_bytes(model)));

  // This truncated model is the light-less one, so a failed decode, not a missing light, is what
  // leaves it unmarked.
  auto truncated = datgen::setup_model_bytes(model);
  truncated.pop_back();
  const auto kept = dat2qpk::reencode_pruned(dat::DatFileType::Setup, truncated);
  EXPECT_FALSE(kept.pruned);
  EXPECT_EQ(kept.data, truncated);
}

TEST(ReencodePruned, OtherTypesAreUntouched) {
  // A graphics object's bytes, which would re-encode under type 0x01, pass unchanged.
  datgen::GeometryBuilder builder(14);
  const auto bytes = builder.gfx_obj({}).bytes;
  // Includes a raw type code and Unknown alongside two named non-geometry types.
  for (const std::uint32_t type : {dat::DatFileType::Animation, dat::DatFileType::MotionTable,
                                   std::uint32_t{0x06}, dat::DatFileType::Unknown}) {
    const auto result = dat2qpk::reencode_pruned(type, bytes);
    EXPECT_FALSE(result.pruned) << type;
    EXPECT_EQ(result.data, bytes) << type;
  }
}

}  // namespace
