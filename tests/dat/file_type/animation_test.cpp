/*
 * Tests for reading animations: each case builds an animation, encodes it, then reads it back with
 * `dat::Animation::read`. They check the header fields, which root-motion and part frames come
 * back, where the reader stops, and the error text when the input is short or holds a hook type
 * the reader rejects. The helper `animation` always fills root-motion frames, and each test
 * decides from the flags what the read result should hold.
 */
#include "dat/file_type/animation.hpp"

#include <gtest/gtest.h>

#include <random>

#include "datgen/motion_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using testing_support::hex;

// An animation of `num_frames` frames of `num_parts` parts, root motion included
// whatever `flags` says; the reader decides from `flags` what it reads.
dat::Animation animation(std::uint32_t flags, std::uint32_t num_parts, std::uint32_t num_frames) {
  // Seeding from the part and frame counts makes each case repeatable, and cases with different
  // counts get different part frames.
  std::mt19937 rng(num_parts * 31 + num_frames);
  dat::Animation a;
  a.id = 0x03000042;
  a.flags = flags;
  a.num_parts = num_parts;
  a.num_frames = num_frames;
  for (std::uint32_t i = 0; i < num_frames; ++i) {
    // The origin's x is the frame index, so a frame that is read in the wrong order or shifted
    // shows up as a mismatch.
    a.pos_frames.push_back({.origin = {static_cast<float>(i), 1, 2}, .orientation = {1, 0, 0, 0}});
    a.part_frames.push_back(datgen::random_animation_frame(rng, num_parts));
  }
  return a;
}

// Case 0xFFFFFFFE sets every bit except bit zero, so no root motion may be read. Case 0xFFFFFFFF
// sets them all and must read two root-motion frames.
TEST(Animation, ReadsRootMotionOnlyWhenBitZeroIsSet) {
  struct Case {
    std::uint32_t flags;
    std::uint32_t num_parts;
    std::uint32_t num_frames;
    std::string_view trailing;
  };
  const Case cases[] = {
      {0x0, 2, 3, ""},        {0x1, 2, 0, ""},        {0x1, 0, 2, ""},
      {0xFFFFFFFE, 1, 1, ""}, {0xFFFFFFFF, 1, 2, ""}, {0x1, 1, 1, "DE AD BE EF"},
  };
  for (const auto& c : cases) {
    const auto source = animation(c.flags, c.num_parts, c.num_frames);
    auto bytes = datgen::animation_bytes(source);
    const std::size_t size = bytes.size();
    const auto trailing = hex(c.trailing);
    // Bytes appended after the record must be left unread: the position check below compares
    // against `size`, taken before they were added.
    bytes.insert(bytes.end(), trailing.begin(), trailing.end());

    common::Reader in(bytes);
    const auto a = dat::Animation::read(in);
    ASSERT_TRUE(a.has_value()) << c.flags << ": " << a.error().message();
    EXPECT_EQ(in.position(), size) << c.flags;
    EXPECT_EQ(a->id, 0x03000042u);
    // The reader keeps only bit zero of the flags, so 0xFFFFFFFF comes back as 1 and 0xFFFFFFFE as
    // 0.
    EXPECT_EQ(a->flags, c.flags & 1);
    EXPECT_EQ(a->num_parts, c.num_parts);
    EXPECT_EQ(a->num_frames, c.num_frames);
    EXPECT_EQ(a->pos_frames, (c.flags & 1) ? source.pos_frames : std::vector<common::Frame>{});
    ASSERT_EQ(a->part_frames.size(), c.num_frames);
    for (std::uint32_t i = 0; i < c.num_frames; ++i) {
      EXPECT_EQ(a->part_frames[i].frames, source.part_frames[i].frames);
      // Hooks are compared only by count, so their contents are not checked here.
      EXPECT_EQ(a->part_frames[i].hooks.size(), source.part_frames[i].hooks.size());
    }
  }
}

TEST(Animation, EmptyAnimationIsItsHeader) {
  // Four 32-bit words with a frame count of zero. Bit zero is set, yet no root-motion frame
  // follows, so the reader must consume exactly these 16 bytes.
  const auto bytes = hex("42000003 01000000 05000000 00000000");
  common::Reader in(bytes);
  const auto a = dat::Animation::read(in);
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->pos_frames.empty());
  EXPECT_TRUE(a->part_frames.empty());
  // Nothing is left over, so a zero frame count reads no frame bodies at all.
  EXPECT_EQ(in.remaining(), 0u);
}

TEST(Animation, FailuresCarryTheirCause) {
  struct Case {
    std::string_view bytes;
    std::string_view message;
  };
  // The first case has only 12 bytes, so the header ends before its fourth word. The contexts in
  // the second message go from the innermost field outward.
  const Case cases[] = {
      {"42000003 00000000 00000000", "failed to fill whole buffer"},
      // The root-motion frame ends inside its orientation.
      {"42000003 01000000 00000000 01000000 000000000000000000000000 0000803F",
       "failed to fill whole buffer (While parsing field 'x' in Quaternion; While parsing "
       "field 'orientation' in Frame)"},
      // A part frame with no parts and one hook of type 27, which starts at 0x14.
      {"42000003 00000000 00000000 01000000 01000000 1B000000 00000000",
       "Unsupported AnimationHook type: 0x0000001B at 0x1C"},
  };
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    common::Reader in(bytes);
    const auto a = dat::Animation::read(in);
    ASSERT_FALSE(a.has_value()) << c.bytes;
    // The message must match in full, including the context suffix and the hex offset.
    EXPECT_EQ(a.error().message(), c.message);
  }
}

}  // namespace
