// Opening DATs: header, block chains, the directory walk and file lookup, over files
// written by the DAT writer (and patched where a fault needs a corrupt byte).
#include "dat/database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <thread>

#include "datgen/dat_writer.hpp"
#include "testing/bytes.hpp"
#include "testing/temp_dir.hpp"

namespace {

using dat::Bytes;
using dat::DatDatabase;
using dat::DatError;
using datgen::DatWriter;
using testing_support::le32;
using testing_support::patch_file;
using testing_support::TempDir;

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::mt19937 rng(seed);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(DatDatabase, OpensAndReadsFiles) {
  TempDir dir;
  const Bytes big = pattern(5000, 1);
  const auto written = DatWriter(1024)
                           .add(0x01000001, text("hello"))
                           .add_lrs(0x06000002, big)
                           .write(dir / "portal.dat");
  ASSERT_TRUE(written) << written.error().message();

  auto db = DatDatabase::open(dir / "portal.dat");
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->kind(), dat::DatKind::PortalDat);
  EXPECT_EQ(db->entry_count(), 2u);
  EXPECT_EQ(db->sorted_ids(), (std::vector<std::uint32_t>{0x01000001, 0x06000002}));
  EXPECT_EQ(db->get_file(0x01000001).value(), text("hello"));
  EXPECT_EQ(db->get_file(0x06000002).value(), big);
  EXPECT_TRUE(db->find(0x06000002)->compressed());

  const auto missing = db->get_file(0x2A);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DatError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "File ID 0000002A not found in provider");
}

}  // namespace

namespace {

// Thousands of entries with scattered blocks, LRS entries and ids added twice; the
// directory must read back as the ids' last-added files.
TEST(DatDatabase, ReadsRandomMultiLevelDats) {
  struct Shape {
    std::uint32_t block_size;
    std::size_t fill;
    std::size_t files;
  };
  for (const Shape shape : {Shape{1024, 61, 4000}, Shape{256, 5, 1500}}) {
    TempDir dir;
    std::mt19937 rng(shape.files);
    DatWriter writer(shape.block_size);
    writer.scatter(shape.files).node_fill(shape.fill);
    std::map<std::uint32_t, Bytes> expected;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < shape.files; ++i) {
      // Every tenth file repeats an earlier id: the later one must win.
      const bool repeat = i % 10 == 9;
      const std::uint32_t id = repeat ? ids[rng() % ids.size()] : rng();
      if (!repeat) ids.push_back(id);
      const std::size_t size = rng() % 3 == 0 ? rng() % 3000 : rng() % 40;
      Bytes data = rng() % 2 ? pattern(size, rng()) : Bytes(size, static_cast<std::uint8_t>(i));
      if (rng() % 3 == 0) {
        writer.add_lrs(id, data);
      } else {
        writer.add(id, data);
      }
      writer.stamp(static_cast<std::uint32_t>(i), rng());
      expected[id] = std::move(data);
    }
    const auto written = writer.write(dir / "random.dat");
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_GT(written->node_offsets.size(), 1u);

    auto db = DatDatabase::open(dir / "random.dat");
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_EQ(db->entry_count(), expected.size());
    std::vector<std::uint32_t> sorted;
    for (const auto& [id, data] : expected)
      sorted.push_back(id);
    EXPECT_EQ(db->sorted_ids(), sorted);
    for (const auto& [id, data] : expected) {
      const auto read = db->get_file(id);
      ASSERT_TRUE(read) << id << ": " << read.error().message();
      ASSERT_EQ(*read, data) << id;
    }
    // Each entry's fields are those of the copy added last.
    for (std::size_t i = written->entries.size(); i-- > 0;) {
      const auto& entry = written->entries[i];
      if (expected.erase(entry.id) == 1) {
        EXPECT_EQ(*db->find(entry.id), entry);
      }
    }
  }
}

}  // namespace
