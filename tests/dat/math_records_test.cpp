/*
 * Checks the binary record codecs for vectors, quaternions, planes, spheres and frames: which
 * field a quaternion's first float fills, the order of a frame's parts and the bytes it uses, and
 * that reading then writing each record gives back the input bit for bit. Floats are compared as
 * bit patterns, so NaN payloads and negative zero must survive.
 */
#include "dat/math_records.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "testing/bytes.hpp"

namespace {

using testing_support::hex;

// The 1.0f sits in the first four bytes, so the test passes only if the reader fills w before x, y
// and z.
TEST(MathRecords, QuaternionIsScalarFirst) {
  const auto bytes = hex("00 00 80 3F 00 00 00 00 00 00 00 00 00 00 00 00");
  dat::Reader in(bytes);
  const auto q = dat::read_quaternion(in);
  EXPECT_EQ(q, (dat::Quaternion{.w = 1.0f, .x = 0, .y = 0, .z = 0}));
}

// Floats 1 to 7 go in order: 1..3 must fill the origin and 4..7 the quaternion in w, x, y, z
// order, and 7 × 4 = 28 bytes must be consumed.
TEST(MathRecords, FrameReadsOriginThenOrientation) {
  dat::Writer out;
  for (std::uint32_t i = 1; i <= 7; ++i)
    out.f32(static_cast<float>(i));
  const auto bytes = out.take();
  dat::Reader in(bytes);
  const auto frame = dat::read_frame(in);
  EXPECT_EQ(frame.origin, (dat::Vector3{1, 2, 3}));
  EXPECT_EQ(frame.orientation, (dat::Quaternion{4, 5, 6, 7}));
  EXPECT_EQ(in.position(), 28u);
}

TEST(MathRecords, EveryBitPatternSurvivesARoundTrip) {
  // Random words include NaNs with payloads, infinities and negative zero.
  std::mt19937 rng(7);
  dat::Writer source;
  source.u32(0x7FA00001);  // a signalling NaN with a payload
  source.u32(0x80000000);  // negative zero
  // 57 random words after the two fixed ones make 236 bytes, but the five records read only the
  // first 88.
  for (int i = 0; i < 2 + 4 * 5 + 7 * 5; ++i)
    source.u32(static_cast<std::uint32_t>(rng()));
  const auto input = source.take();

  dat::Reader in(input);
  dat::Writer out;
  dat::write_vector3(out, dat::read_vector3(in));
  dat::write_quaternion(out, dat::read_quaternion(in));
  dat::write_plane(out, dat::read_plane(in));
  dat::write_sphere(out, dat::read_sphere(in));
  dat::write_frame(out, dat::read_frame(in));
  ASSERT_FALSE(in.failed());
  const auto& written = out.bytes();
  // 12 bytes for the vector, 16 each for quaternion, plane and sphere, and 28 for the frame make
  // 88.
  ASSERT_EQ(written.size(), 12u + 16 + 16 + 16 + 28);
  // A byte comparison, because a NaN compared as a float never equals itself.
  EXPECT_TRUE(std::equal(written.begin(), written.end(), input.begin()));
}

}  // namespace
