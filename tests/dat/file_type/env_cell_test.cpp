/*
 * Tests for environment cells: each case builds a cell's bytes from a shape, unpacks them with
 * `EnvCell::unpack` and packs the result again, so the layout must survive a round trip. `repack`
 * does the round trip and can clear the surfaces on the way, which gives the pruned form. Further
 * tests check that the flags alone decide the optional parts, that too-large counts fail with the
 * offset where they would be written, and that truncated input fails with the field that ran
 * short. Every failed unpack leaves the reader at offset 0.
 */
#include "dat/file_type/env_cell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datgen/geometry_builders.hpp"
#include "testing/bytes.hpp"

namespace {

using common::Reader;
using common::Writer;
using dat::EnvCell;
using datgen::EnvCellShape;
using testing_support::to_hex;

// Unpacks `bytes` and packs the cell again, optionally without its surfaces.
common::Bytes repack(const common::Bytes& bytes, bool empty_surfaces = false) {
  // A failed unpack returns empty bytes, so the caller's comparison fails as well as the EXPECT
  // here.
  Reader in(bytes);
  auto cell = EnvCell::unpack(in);
  EXPECT_TRUE(cell.has_value()) << cell.error().message();
  if (!cell) return {};
  // The cell must use up exactly its bytes, or the repacked bytes could not match.
  EXPECT_EQ(in.position(), bytes.size());
  if (empty_surfaces) cell->surfaces.clear();
  Writer out;
  EXPECT_TRUE(cell->pack(out).has_value());
  return out.take();
}

TEST(EnvCell, LayoutFollowsCountsAndFlags) {
  struct Case {
    std::string name;
    EnvCellShape shape;
    std::size_t size;
  };
  // The byte sizes of each case. The base cell is 48 bytes. A stab count or a trailing id adds 4.
  // 0xFFFFFFF5 sets every bit except 0x2 and 0x8, and the size stays 48.
  const Case cases[] = {
      {"empty cell: header, counts, refs and frame",
       {.surfaces = 0, .portals = 0, .cell_refs = 0},
       48},
      {"stab flag with a count of 0",
       {.stabs = true, .surfaces = 0, .portals = 0, .cell_refs = 0},
       52},
      {"trailing id", {.trailing_id = true, .surfaces = 0, .portals = 0, .cell_refs = 0}, 52},
      {"other flag bits change nothing",
       {.other_flags = 0xFFFFFFF5, .surfaces = 0, .portals = 0, .cell_refs = 0},
       48},
      {"every list",
       {.stabs = true, .trailing_id = true, .stab_count = 2},
       48 + 6 + 16 + 8 + 4 + 64 + 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    datgen::GeometryBuilder builder(1);
    const auto built = builder.env_cell(c.shape);
    // The size is checked before the round trip, so a builder change shows up as a layout change
    // and not as a silent round trip.
    ASSERT_EQ(built.bytes.size(), c.size);
    EXPECT_EQ(to_hex(repack(built.bytes)), to_hex(built.bytes));
  }
}

TEST(EnvCell, PrunedFormDropsTheSurfaces) {
  datgen::GeometryBuilder builder(2);
  // Three surfaces, checked in the assertions below.
  const auto input = builder.env_cell({.surfaces = 3}).bytes;
  const auto pruned = repack(input, true);
  // Surfaces take two bytes each, so dropping three takes away 6 bytes.
  ASSERT_EQ(pruned.size(), input.size() - 6);
  EXPECT_EQ(pruned[12], 0);
  common::Bytes expected = input;
  expected[12] = 0;
  // The surface count byte is at offset 12, and the three surfaces sit at offsets 16 to 21.
  // Clearing them zeroes the count and removes those bytes.
  expected.erase(expected.begin() + 16, expected.begin() + 22);
  EXPECT_EQ(to_hex(pruned), to_hex(expected));
}

TEST(EnvCell, FlagsAloneDecideTheOptionalParts) {
  // A cell holding stabs with the flag clear writes no stab list, and the trailing
  // id flag without a value writes nothing.
  EnvCell cell{.flags = EnvCell::HAS_TRAILING_ID, .stabs = {dat::Stab{.stab_id = 7}}};
  Writer out;
  ASSERT_TRUE(cell.pack(out).has_value());
  // 48 bytes, the same as the empty cell. Without HAS_STABS the stab list is skipped, and an unset
  // trailing id writes nothing.
  EXPECT_EQ(out.bytes().size(), 48u);
}

TEST(EnvCell, CountsThatDoNotFitFailWhereTheyWouldBeWritten) {
  struct Case {
    std::size_t surfaces;
    std::size_t portals;
    std::size_t cell_refs;
    std::string message;
  };
  // The offsets show the counts' widths: 0xC and 0xD are one byte each (at most 255), and 0xE
  // holds a 16-bit count (at most 65535).
  const Case cases[] = {
      {256, 0, 0, "out of range integral type conversion attempted at 0xC"},
      {255, 256, 0, "out of range integral type conversion attempted at 0xD"},
      {0, 0, 65536, "out of range integral type conversion attempted at 0xE"},
  };
  for (const auto& c : cases) {
    EnvCell cell;
    cell.surfaces.resize(c.surfaces);
    cell.portals.resize(c.portals);
    cell.cell_refs.resize(c.cell_refs);
    Writer out;
    const auto packed = cell.pack(out);
    // Pack reports the error as a value rather than throwing, and the message carries the offset
    // of the count that overflowed.
    ASSERT_FALSE(packed.has_value()) << c.message;
    EXPECT_EQ(packed.error().message(), c.message);
  }
  // The largest counts that fit are written.
  EnvCell full;
  full.surfaces.resize(255);
  full.portals.resize(255);
  full.cell_refs.resize(65535);
  Writer out;
  EXPECT_TRUE(full.pack(out).has_value());
}

TEST(EnvCell, FailuresInsideRecordsNameTheField) {
  struct Case {
    EnvCellShape shape;
    std::size_t cut;  // bytes removed from the end
    std::vector<std::string> contexts;
  };
  // Contexts go from the innermost field outward. Cutting 3 bytes ends the input inside
  // `other_cell_id`, while cutting 1 reaches `other_portal_id`.
  const Case cases[] = {
      {{.surfaces = 0, .portals = 1, .cell_refs = 0},
       3,
       {"While parsing field 'other_cell_id' in CellPortal"}},
      {{.surfaces = 0, .portals = 1, .cell_refs = 0},
       1,
       {"While parsing field 'other_portal_id' in CellPortal"}},
      {{.stabs = true, .surfaces = 0, .portals = 0, .cell_refs = 0, .stab_count = 1},
       30,
       {"While parsing field 'stab_id' in Stab"}},
      {{.stabs = true, .surfaces = 0, .portals = 0, .cell_refs = 0, .stab_count = 1},
       2,
       {"While parsing field 'z' in Quaternion", "While parsing field 'orientation' in Frame",
        "While parsing field 'position' in Stab"}},
  };
  for (const auto& c : cases) {
    datgen::GeometryBuilder builder(4);
    const auto bytes = builder.env_cell(c.shape).bytes;
    Reader in(common::ByteSpan(bytes).first(bytes.size() - c.cut));
    const auto cell = EnvCell::unpack(in);
    ASSERT_FALSE(cell.has_value());
    EXPECT_TRUE(cell.error().is_end_of_input());
    EXPECT_EQ(cell.error().contexts, c.contexts);
    // A failure deep inside a nested record still leaves the reader at 0.
    EXPECT_EQ(in.position(), 0u);
  }
}

TEST(EnvCell, HugeStabCountEndsInEndOfInput) {
  datgen::GeometryBuilder builder(5);
  auto bytes = builder.env_cell({.stabs = true, .surfaces = 0, .portals = 0, .cell_refs = 0}).bytes;
  // The stab count is the last field: make it 2^32 - 1 over two bytes of data.
  std::fill(bytes.end() - 4, bytes.end(), 0xFF);
  // Two bytes of data under a count of 2^32 - 1 must fail as end of input, not try to read that
  // many stabs.
  bytes.insert(bytes.end(), {0x01, 0x02});
  Reader in(bytes);
  const auto cell = EnvCell::unpack(in);
  ASSERT_FALSE(cell.has_value());
  EXPECT_TRUE(cell.error().is_end_of_input());
}

TEST(EnvCell, EveryTruncationFailsCleanly) {
  datgen::GeometryBuilder builder(6);
  const auto bytes = builder.env_cell({.stabs = true, .trailing_id = true, .stab_count = 2}).bytes;
  // Every prefix of a cell with all optional parts must fail as end of input, with the reader
  // rewound.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    Reader in(common::ByteSpan(bytes).first(length));
    const auto cell = EnvCell::unpack(in);
    ASSERT_FALSE(cell.has_value()) << length;
    EXPECT_TRUE(cell.error().is_end_of_input());
    EXPECT_EQ(in.position(), 0u);
  }
}

TEST(EnvCell, RandomCellsRoundTripAndPrune) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    datgen::GeometryBuilder builder(seed);
    const auto built = builder.env_cell(builder.random_env_cell_shape());
    ASSERT_EQ(to_hex(repack(built.bytes)), to_hex(built.bytes)) << seed;
    // Packing after clearing the surfaces must give the builder's pruned bytes, so `pruned` from
    // the builder and `repack(..., true)` must agree.
    ASSERT_EQ(to_hex(repack(built.bytes, true)), to_hex(built.pruned)) << seed;
  }
}

}  // namespace
