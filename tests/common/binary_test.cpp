/*
 * Tests the byte Reader and Writer: the compressed u32 encoding in both directions, counted
 * vectors, sticky failures, alignment and the error contexts that records add. Writers are checked
 * against hex strings. Readers are fed bytes built with hex(), and each test checks the value,
 * position and error a read leaves behind.
 */
#include "common/binary.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "common/math_records.hpp"
#include "testing/bytes.hpp"

namespace {

using common::Reader;
using common::Writer;
using testing_support::hex;
using testing_support::to_hex;

struct CompressedCase {
  std::uint32_t value;
  std::optional<std::string_view> bytes;  // nullopt: the writer refuses the value
};
// The cases sit on the form boundaries. Up to 0x7F takes one byte; up to 0x3FFF takes two, with
// top bits 10 (0x80 gives 80 80); up to 0x3FFFFFFF takes four, starting with top bits 11. Anything
// of 30 or more bits is refused.
constexpr CompressedCase kCompressedCases[] = {
    {0x00, "00"},
    {0x7F, "7F"},
    {0x80, "80 80"},
    {0x3FFF, "BF FF"},
    {0x4000, "C0 00 00 40"},
    {0x3FFFFFFF, "FF FF FF FF"},
    {0x40000000, std::nullopt},
    {0xFFFFFFFF, std::nullopt},
};

TEST(CompressedU32, WritesShortestFormAndReadsItBack) {
  for (const auto& c : kCompressedCases) {
    Writer out;
    out.compressed_u32(c.value);
    // A refused value writes nothing, and the error names offset 0.
    if (!c.bytes) {
      ASSERT_TRUE(out.failed()) << c.value;
      EXPECT_EQ(out.bytes().size(), 0u);
      EXPECT_EQ(out.error().message(),
                "u32 value too large for compressed format (>30 bits) at 0x0");
      continue;
    }
    ASSERT_FALSE(out.failed());
    EXPECT_EQ(to_hex(out.bytes()), *c.bytes) << c.value;
    const auto bytes = out.take();
    Reader in(bytes);
    EXPECT_EQ(in.compressed_u32(), c.value);
    EXPECT_FALSE(in.failed());
    EXPECT_EQ(in.remaining(), 0u);
  }
}

TEST(CompressedU32, ReadsMixedOrderAndNonMinimalForms) {
  struct Case {
    std::string_view bytes;
    std::optional<std::uint32_t> value;
  };
  // "C1 02 03 04" shows the mixed order. The first two bytes, big-endian with the marker removed,
  // give the high half 0x0102; the last two, little-endian, give 0x0403. Together they make
  // 0x01020403. "80 05" is a longer-than-needed form of 5 and is still accepted. The last three
  // inputs end before their form is complete.
  const Case cases[] = {{"C1 02 03 04", 0x01020403},
                        {"80 05", 5},
                        {"80", std::nullopt},
                        {"C0 00 01", std::nullopt},
                        {"", std::nullopt}};
  for (const auto& c : cases) {
    const auto bytes = hex(c.bytes);
    Reader in(bytes);
    const auto value = in.compressed_u32();
    if (c.value) {
      EXPECT_FALSE(in.failed()) << c.bytes;
      EXPECT_EQ(value, *c.value) << c.bytes;
    } else {
      ASSERT_TRUE(in.failed()) << c.bytes;
      EXPECT_TRUE(in.error().is_end_of_input());
      EXPECT_EQ(in.error().message(), "failed to fill whole buffer");
    }
  }
}

TEST(SmartVec, ReadsCountedValues) {
  // The count is one compressed byte (2), followed by that many little-endian u32s.
  const auto two = hex("02 01 00 00 00 02 00 00 00");
  Reader a(two);
  EXPECT_EQ(a.smart_vec(), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_FALSE(a.failed());

  const auto empty = hex("00");
  Reader b(empty);
  EXPECT_TRUE(b.smart_vec().empty());
  EXPECT_FALSE(b.failed());

  const auto short_list = hex("03 01 00 00 00");
  Reader c(short_list);
  // The count of 3 has only one value behind it. The read fails and returns an empty vector, not
  // the one value it could read.
  EXPECT_TRUE(c.smart_vec().empty());
  EXPECT_TRUE(c.failed());
}

TEST(SmartVec, HugeDeclaredCountFailsWithoutReservingIt) {
  // A count of 2^30 - 1 over four bytes of data must end in end-of-input.
  const auto bytes = hex("FF FF FF FF 01 00 00 00");
  Reader in(bytes);
  EXPECT_TRUE(in.smart_vec().empty());
  ASSERT_TRUE(in.failed());
  EXPECT_TRUE(in.error().is_end_of_input());
}

TEST(Reader, StickyFailureReturnsZeroAndStopsCountedLoops) {
  const auto bytes = hex("01 02");
  Reader in(bytes);
  // A u32 needs four bytes and only two exist. The failure returns 0 and leaves the position at 0.
  EXPECT_EQ(in.u32(), 0u);
  ASSERT_TRUE(in.failed());
  EXPECT_EQ(in.u8(), 0u);  // the first two bytes are not handed out after the failure
  EXPECT_EQ(in.position(), 0u);
  // After a failure, even a count of 0xFFFFFFFF yields at most one element, so counted loops end
  // at once.
  const auto list =
      common::read_list<std::uint8_t>(in, 0xFFFFFFFFu, 1, [](Reader& r) { return r.u8(); });
  EXPECT_LE(list.size(), 1u);
}

TEST(Reader, AlignsFromTheBufferStart) {
  const auto bytes = hex("00 11 22 33 44 55 66 77");
  Reader in(bytes);
  in.u8();
  // Alignment counts from the buffer's start: position 1 moves to 4, and a second align(4) leaves
  // it there.
  in.align(4);
  EXPECT_EQ(in.position(), 4u);
  in.align(4);
  EXPECT_EQ(in.position(), 4u);
  EXPECT_EQ(in.u8(), 0x44);
  // align(16) on an 8-byte buffer does not fail by itself; the next read does.
  in.align(16);  // past the end: noticed by the next read
  EXPECT_FALSE(in.failed());
  in.u8();
  EXPECT_TRUE(in.failed());
}

TEST(Record, NestedContextsInnerFirstAndCursorRestored) {
  // A plane whose input ends after 14 bytes fails in 'd' and leaves the cursor at 0.
  const common::Bytes fourteen(14, 0);
  Reader in(fourteen);
  common::read_plane(in);
  ASSERT_TRUE(in.failed());
  EXPECT_EQ(in.position(), 0u);
  EXPECT_EQ(in.error().contexts, (std::vector<std::string>{"While parsing field 'd' in Plane"}));

  // Ending inside the normal names both the inner and the outer field.
  const common::Bytes six(6, 0);
  Reader nested(six);
  common::read_plane(nested);
  ASSERT_TRUE(nested.failed());
  EXPECT_EQ(nested.error().contexts,
            (std::vector<std::string>{"While parsing field 'y' in Vector3",
                                      "While parsing field 'normal' in Plane"}));
  EXPECT_EQ(nested.error().message(),
            "failed to fill whole buffer (While parsing field 'y' in Vector3; While parsing "
            "field 'normal' in Plane)");
}

TEST(Record, CustomErrorCarriesItsPosition) {
  const auto bytes = hex("01 00 00 00");
  Reader in(bytes);
  in.u32();
  // A custom failure gets the current position, here 0x4 after the u32. Only the first failure is
  // kept.
  in.fail("something is off");
  ASSERT_TRUE(in.failed());
  EXPECT_EQ(in.error().message(), "something is off at 0x4");
  in.fail("a later failure is ignored");
  EXPECT_EQ(in.error().message(), "something is off at 0x4");
}

}  // namespace
