/*
 * Checks MotionTable::read and parse_motion_data_map against hand-built hex tables. The cases
 * cover the alignment of each cycle entry, the flag bits that choose the optional vectors, the
 * 24-byte empty table, repeated keys, round trips of random tables from datgen, and truncation at
 * every length. Most tests parse a whole table and inspect its maps. The alignment test also
 * drives parse_motion_data_map directly from a Reader that has already moved past some bytes.
 */
#include "dat/file_type/motion_table.hpp"

#include <gtest/gtest.h>

#include <random>

#include "datgen/motion_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using testing_support::hex;

// Builds a fresh Reader over the bytes so each parse starts at offset 0; the Reader lives only
// inside this call.
std::expected<dat::MotionTable, common::BinError> read(const common::Bytes& bytes) {
  common::Reader in(bytes);
  return dat::MotionTable::read(in);
}

// id, default value, no value_map entries; the cycles map follows at offset 12.
constexpr std::string_view kHead = "01000009 3D000000 00000000";
// An AnimRef: animation 0x03000001, two opaque words, 30 frames per second.
constexpr std::string_view kRef = "01000003 AAAAAAAA BBBBBBBB 0000F041";
// Matches kRef word for word, so parsed anims can be compared with ==.
const dat::AnimRef kAnimRef = {0x03000001, 0xAAAAAAAA, 0xBBBBBBBB, 30.0f};

// The same entry placed at offsets 16 and 17 shows that padding depends on the absolute offset: at
// 16 the 3-byte header ends at 22 and one byte is skipped to reach 24, while at 17 the header ends
// at 23 and the AnimRef begins at 24 with no gap.
TEST(MotionTable, AlignmentGapCountsFromTheFirstByteOfTheData) {
  // Entry at offset 16: key 16..19, header 20..22, skipped byte 23, AnimRef at 24.
  // The skipped byte holds FF to show it is not read.
  const auto at16 = hex(std::string(kHead) + "01000000 07000000 01 5A 00 FF" + std::string(kRef) +
                        "00000000 00000000");
  const auto table = read(at16);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  ASSERT_EQ(table->cycles.size(), 1u);
  // at() throws if the entry was stored under any key other than 7, which fails the test.
  const auto& cycle = table->cycles.at(7);
  EXPECT_EQ(cycle.anims, (std::vector<dat::AnimRef>{kAnimRef}));
  EXPECT_EQ(cycle.extra_byte, 0x5A);
  EXPECT_EQ(cycle.flags, 0);
  EXPECT_FALSE(cycle.velocity || cycle.second_vector);

  // Entry at offset 17 (the map starts at 13): header 21..23, no gap, AnimRef at 24.
  const auto at17 =
      hex("00 11223344 55667788 99AABBCC 01000000 07000000 01 5A 00" + std::string(kRef));
  // Skipping 13 bytes puts the map's count at offset 13, so the entry lands at 17 when counted
  // from the buffer's first byte.
  common::Reader in(at17);
  (void)in.bytes(13);
  const auto map = dat::parse_motion_data_map(in);
  // parse_motion_data_map reports failure through the Reader, not through its return value, so the
  // Reader's state is checked before the map.
  ASSERT_FALSE(in.failed()) << in.error().message();
  EXPECT_EQ(in.remaining(), 0u);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at(7).anims, (std::vector<dat::AnimRef>{kAnimRef}));
}

// Only the flags byte of one entry's header changes between cases, and just its low two bits are
// kept: 07 becomes 0x03, F9 becomes 0x01, FC becomes 0x00. Bit 0 brings a velocity and bit 1 a
// second vector, and they follow the AnimRefs in that order.
TEST(MotionTable, FlagsSelectTheVectorsAndOnlyTwoBitsAreKept) {
  const std::string velocity = "0000803F 00000040 00004040";  // (1, 2, 3)
  const std::string second = "000080BF 000000C0 000040C0";    // (-1, -2, -3)
  struct Case {
    std::string entry;  // the cycle with key 5, at offset 16
    std::uint8_t flags;
    std::optional<common::Vector3> velocity;
    std::optional<common::Vector3> second_vector;
    std::size_t anims;
  };
  const Case cases[] = {
      {"01 00 07 00" + std::string(kRef) + velocity + second, 0x03, common::Vector3{1, 2, 3},
       common::Vector3{-1, -2, -3}, 1},
      {"00 00 02 00" + second, 0x02, std::nullopt, common::Vector3{-1, -2, -3}, 0},
      {"00 00 F9 00" + velocity, 0x01, common::Vector3{1, 2, 3}, std::nullopt, 0},
      {"00 00 FC 00", 0x00, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // After the cycles map, the two zero words are the empty motion_map_b and motion_map_c counts.
    const auto bytes =
        hex(std::string(kHead) + "01000000 05000000" + c.entry + "00000000 00000000");
    common::Reader in(bytes);
    const auto table = dat::MotionTable::read(in);
    ASSERT_TRUE(table.has_value()) << c.entry << ": " << table.error().message();
    // Nothing is left over, so each vector is read only when its bit is set; one extra or missing
    // 12-byte read would either fail or leave bytes.
    EXPECT_EQ(in.remaining(), 0u) << c.entry;
    const auto& data = table->cycles.at(5);
    EXPECT_EQ(data.flags, c.flags) << c.entry;
    EXPECT_EQ(data.velocity, c.velocity) << c.entry;
    EXPECT_EQ(data.second_vector, c.second_vector) << c.entry;
    EXPECT_EQ(data.anims.size(), c.anims) << c.entry;
  }
}

// Twelve bytes of kHead plus three zero counts (cycles, motion_map_b, motion_map_c) come to 24,
// and the trailing EEEE must stay unread.
TEST(MotionTable, EmptyTableIsTwentyFourBytes) {
  const auto bytes = hex(std::string(kHead) + "00000000 00000000 00000000 EEEE");
  common::Reader in(bytes);
  const auto table = dat::MotionTable::read(in);
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(in.position(), 24u);
  EXPECT_EQ(table->id, 0x09000001u);
  EXPECT_EQ(table->default_value, 0x3Du);
  EXPECT_TRUE(table->value_map.empty() && table->cycles.empty() && table->motion_map_b.empty() &&
              table->motion_map_c.empty());
}

// Two cycle entries share key 7, and inside motion_map_c's key 0x44 two entries share key 3. In
// both maps the later entry replaces the earlier one, so the inner map keeps a single entry.
TEST(MotionTable, RepeatedKeyKeepsTheLastEntry) {
  const auto bytes = hex(std::string(kHead) +
                         "02000000 07000000 00 01 00 00 07000000 00 02 00 00"
                         "00000000"
                         "01000000 44000000 02000000 03000000 00 03 00 00 03000000 00 04 00 00");
  const auto table = read(bytes);
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->cycles.at(7).extra_byte, 2);
  ASSERT_EQ(table->motion_map_c.at(0x44).size(), 1u);
  EXPECT_EQ(table->motion_map_c.at(0x44).at(3).extra_byte, 4);
}

// A fixed seed makes the same 200 tables on every run; each one must equal its source and use up
// all of its bytes.
TEST(MotionTable, RandomTablesReadBackAsWritten) {
  std::mt19937 rng(0x9u);
  for (int i = 0; i < 200; ++i) {
    const auto source = datgen::random_motion_table(rng);
    const auto bytes = datgen::motion_table_bytes(source);
    common::Reader in(bytes);
    const auto table = dat::MotionTable::read(in);
    ASSERT_TRUE(table.has_value()) << i << ": " << table.error().message();
    EXPECT_TRUE(*table == source) << i;
    EXPECT_EQ(in.remaining(), 0u) << i;
  }
}

// The full table sets flags 03, so both vectors are present and every field kind lies on the path.
// Each shorter prefix, including the empty one, must fail with end of input rather than parse or
// report another error.
TEST(MotionTable, EveryTruncationEndsInEndOfInput) {
  const auto full = hex(std::string(kHead) + "01000000 07000000 01 5A 03 00" + std::string(kRef) +
                        "0000803F 00000040 00004040 000080BF 000000C0 000040C0"
                        "00000000 01000000 08000000 00000000");
  ASSERT_TRUE(read(full).has_value());
  for (std::size_t size = 0; size < full.size(); ++size) {
    const auto table = read(common::Bytes(full.begin(), full.begin() + size));
    ASSERT_FALSE(table.has_value()) << size;
    EXPECT_TRUE(table.error().is_end_of_input()) << size;
  }
}

}  // namespace
