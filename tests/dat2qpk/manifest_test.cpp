/*
 * Checks the built-in stripping manifests through their rule lists and should_keep_entry, which
 * takes a namespace, a file id and a file type. logic_only keeps entries by file type from any
 * namespace. micro keeps five named portal ids. boot adds cell rules for a landblock and for those
 * of its neighbours that lie inside the grid.
 */
#include "dat2qpk/manifest.hpp"

#include <gtest/gtest.h>

#include "dat/file_type.hpp"

namespace {

using dat2qpk::StripperManifest;

TEST(Manifest, LogicOnlyKeepsLogicTypesFromEveryInput) {
  const auto manifest = StripperManifest::logic_only();
  // The 22 type rules run from 0x01 up to 0x78, with 0x20 at index 9. A type rule ignores the
  // namespace, so even "anything" is kept for type 0x01, while types 0x03, 0x09 and 0xFE01 are
  // dropped.
  ASSERT_EQ(manifest.rules().size(), 22u);
  EXPECT_EQ(manifest.rules().front().file_type, 0x01u);
  EXPECT_EQ(manifest.rules()[9].file_type, 0x20u);
  EXPECT_EQ(manifest.rules().back().file_type, 0x78u);
  EXPECT_TRUE(manifest.should_keep_entry("anything", 0x01000001, 0x01));
  EXPECT_TRUE(manifest.should_keep_entry("eor/cell", 0xA9B40100, 0xFD));
  EXPECT_FALSE(manifest.should_keep_entry("eor/portal", 0x03000001, 0x03));
  EXPECT_FALSE(manifest.should_keep_entry("eor/portal", 0x09000001, 0x09));
  EXPECT_FALSE(manifest.should_keep_entry("eor/portal", 0xFFFF0001, 0xFE01));
}

TEST(Manifest, MicroKeepsFivePortalRecordsOnly) {
  const auto manifest = StripperManifest::micro();
  // Rules here carry exact file ids, so an id in the list is kept only under eor/portal, and
  // 0x0E000003, which is not listed, is dropped.
  ASSERT_EQ(manifest.rules().size(), 5u);
  EXPECT_EQ(manifest.rules()[1].file_id, 0x0E000007u);
  EXPECT_TRUE(manifest.should_keep_entry("eor/portal", 0x0E000002, 0x0E));
  EXPECT_FALSE(manifest.should_keep_entry("eor/cell", 0x0E000002, 0x0E));
  EXPECT_FALSE(manifest.should_keep_entry("eor/portal", 0x0E000003, 0x0E));
}

// Each case gives the rule count and the cell ids of the first and last neighbour rules. The
// counts fit 5 fixed rules plus 2 per landblock: 5 + 2×9 = 23 in the middle of the grid, 5 + 2×4 =
// 13 at a corner, 5 + 2×6 = 17 on an edge.
TEST(Manifest, BootAddsLandblockNeighboursInsideTheGrid) {
  struct Case {
    std::uint16_t landblock;
    std::size_t rules;
    std::uint32_t first_cell_id;
    std::uint32_t last_cell_id;
  };
  const Case cases[] = {
      {0xA9B4, 23, 0xA8B3FFFF, 0xAAB5FFFE},
      {0x0000, 13, 0x0000FFFF, 0x0101FFFE},
      {0xFFFF, 13, 0xFEFEFFFF, 0xFFFFFFFE},
      {0x00B4, 17, 0x00B3FFFF, 0x01B5FFFE},
  };
  for (const auto& c : cases) {
    const auto manifest = StripperManifest::boot(c.landblock);
    const auto& rules = manifest.rules();
    ASSERT_EQ(rules.size(), c.rules) << std::hex << c.landblock;
    // For 0xA9B4 the neighbours run from 0xA8B3 to 0xAAB5, and each contributes its FFFF cell and
    // then its FFFE cell, hence the id minus 1 at index 6.
    EXPECT_EQ(rules[5].file_id, c.first_cell_id);
    EXPECT_EQ(rules[5].ns, "eor/cell");
    EXPECT_EQ(rules[6].file_id, c.first_cell_id - 1);
    EXPECT_EQ(rules.back().file_id, c.last_cell_id);
  }
  const auto boot = StripperManifest::boot(0xA9B4);
  EXPECT_TRUE(boot.should_keep_entry("eor/cell", 0xA9B4FFFE, 0xFF));
  EXPECT_FALSE(boot.should_keep_entry("eor/cell", 0xABB4FFFF, 0xFE));  // two steps away
  // A cell of the boot landblock other than its FFFF or FFFE cell is not kept, although logic_only
  // keeps this same entry by its type.
  EXPECT_FALSE(boot.should_keep_entry("eor/cell", 0xA9B40100, 0xFD));
  EXPECT_TRUE(boot.should_keep_entry("eor/portal", 0x0E000018, 0x0E));
}

}  // namespace
