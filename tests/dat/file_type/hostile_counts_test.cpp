// Counts in the data far larger than the bytes that follow: every reader must end
// in the end-of-input error without first reserving room for the count.
#include <gtest/gtest.h>

#include <functional>

#include "dat/file_type/animation.hpp"
#include "dat/file_type/motion_table.hpp"
#include "dat/file_type/setup_model.hpp"
#include "testing/allocation_probe.hpp"
#include "testing/bytes.hpp"

namespace {

using testing_support::hex;

// Lets SetupModel::unpack share the one signature used by the case table: the parsed model is
// dropped and only the error is kept, so every reader can sit in one std::function.
std::expected<void, common::BinError> unpack_setup(common::Reader& in) {
  auto m = dat::SetupModel::unpack(in);
  if (!m) return std::unexpected(m.error());
  return {};
}
// Same adapter for Animation::read.
std::expected<void, common::BinError> read_animation(common::Reader& in) {
  auto a = dat::Animation::read(in);
  if (!a) return std::unexpected(a.error());
  return {};
}
// Same adapter for MotionTable::read.
std::expected<void, common::BinError> read_motion_table(common::Reader& in) {
  auto t = dat::MotionTable::read(in);
  if (!t) return std::unexpected(t.error());
  return {};
}

// id, flags 0, no parts, no locations.
const std::string kSetupHead = "01000002 00000000 00000000 00000000 00000000";

// Each case names one count field and fills it with a huge value such as FFFFFFFF, while only a
// few words of input follow it, so honouring the count would need far more than the bytes present.
TEST(HostileCounts, EndInEndOfInputWithoutReservingTheCount) {
  struct Case {
    std::string name;
    std::function<std::expected<void, common::BinError>(common::Reader&)> read;
    std::string bytes;
  };
  const Case cases[] = {
      {"setup num_parts", unpack_setup, "01000002 03000000 FFFFFFFF 01000000 02000000"},
      {"setup locations", unpack_setup, "01000002 00000000 00000000 FFFFFFFF 01000000 00000000"},
      {"setup placements", unpack_setup, kSetupHead + "FFFFFF7F 01000000 00000000"},
      {"setup placement frames", unpack_setup,
       "01000002 00000000 FFFFFF0F" + std::string(8 * 4, 'A')},
      {"setup hooks", unpack_setup, kSetupHead + "01000000 00000000 FFFFFFFF 00000000 00000000"},
      {"setup cylinders", unpack_setup, kSetupHead + "00000000 FFFFFFFF 00000000"},
      {"setup spheres", unpack_setup, kSetupHead + "00000000 00000000 FFFFFFFF 00000000"},
      {"animation root motion", read_animation, "01000003 01000000 00000000 FFFFFFFF 00000000"},
      {"animation part frames", read_animation, "01000003 00000000 00000000 FFFFFFFF 00000000"},
      {"animation parts", read_animation, "01000003 00000000 FFFFFFFF FFFFFFFF 00000000"},
      {"motion table values", read_motion_table, "01000009 00000000 FFFFFFFF 01000000"},
      {"motion table cycles", read_motion_table, "01000009 00000000 00000000 FFFFFFFF 07000000"},
      {"motion table map c", read_motion_table,
       "01000009 00000000 00000000 00000000 00000000 FFFFFFFF 01000000 FFFFFFFF"},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    // The probe is created before the Reader and the read so that what it records covers the whole
    // read of this case.
    testing_support::AllocationProbe probe;
    common::Reader in(bytes);
    const auto result = c.read(in);
    // ASSERT stops the test at the first case that parses, since calling error() on a value would
    // be invalid.
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_TRUE(result.error().is_end_of_input()) << c.name << ": " << result.error().message();
    // A reader that reserved room for a count near 2^32 before reading the entries would exceed
    // 4096 here, even though each input is only a few dozen bytes.
    EXPECT_LT(probe.largest(), 4096u) << c.name;
  }
}

}  // namespace
