/*
 * Tests the field order of the math records, and that reading a record and writing it back
 * reproduces the input bit for bit, NaN payloads and negative zero included.
 */
#include "common/math_records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "testing/bytes.hpp"

namespace {

using testing_support::hex;

TEST(MathRecords, QuaternionIsScalarFirst) {
  // 00 00 80 3F is 1.0f in little-endian order. It lands in w, so w is read first.
  const auto bytes = hex("00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00");
  common::Reader in(bytes);
  const auto q = common::read_quaternion(in);
  EXPECT_EQ(q, (common::Quaternion{.w = 1.0f, .x = 0, .y = 0, .z = 0}));
}

TEST(MathRecords, FrameReadsOriginThenOrientation) {
  common::Writer out;
  // Seven floats: origin x, y, z take 1 to 3, and the quaternion takes 4 to 7 with w first, for 28
  // bytes.
  for (std::uint32_t i = 1; i <= 7; ++i)
    out.f32(static_cast<float>(i));
  const auto bytes = out.take();
  common::Reader in(bytes);
  const auto frame = common::read_frame(in);
  EXPECT_EQ(frame.origin, (common::Vector3{1, 2, 3}));
  EXPECT_EQ(frame.orientation, (common::Quaternion{4, 5, 6, 7}));
  EXPECT_EQ(in.position(), 28u);
}

TEST(MathRecords, EveryBitPatternSurvivesARoundTrip) {
  // Random words include NaNs with payloads, infinities and negative zero.
  std::mt19937 rng(7);
  common::Writer source;
  source.u32(0x7FA00001);  // a signalling NaN with a payload
  source.u32(0x80000000);  // negative zero
  for (int i = 0; i < 2 + 4 * 5 + 7 * 5; ++i)
    source.u32(static_cast<std::uint32_t>(rng()));
  const auto input = source.take();

  common::Reader in(input);
  common::Writer out;
  common::write_vector3(out, common::read_vector3(in));
  common::write_quaternion(out, common::read_quaternion(in));
  common::write_plane(out, common::read_plane(in));
  common::write_sphere(out, common::read_sphere(in));
  common::write_frame(out, common::read_frame(in));
  ASSERT_FALSE(in.failed());
  const auto& written = out.bytes();
  // 3 + 4 + 4 + 4 + 7 = 22 words, or 88 bytes, are read. The input holds more words than that, and
  // only its first 88 bytes are compared.
  ASSERT_EQ(written.size(), 12u + 16 + 16 + 16 + 28);
  EXPECT_TRUE(std::equal(written.begin(), written.end(), input.begin()));
}

}  // namespace
