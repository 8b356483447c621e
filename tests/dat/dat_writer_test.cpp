// The DAT writer itself: the directory it builds is a proper B-tree, block placement
// is deterministic, and fixture mistakes come back as errors.
#include "datgen/dat_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "dat/database.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using common::Bytes;
using dat::DatDatabase;
using datgen::DatWriter;
using testing_support::ScratchDir;

// Only what the tree checks need from a directory node: its branch offsets and the id of each
// entry, in slot order.
struct Node {
  std::vector<std::uint32_t> branches;
  std::vector<std::uint32_t> ids;
};

// Reads one node's bytes at offset: MAX_BRANCHES branch offsets, then an entry count, then six
// 32-bit words per entry, of which only the second, the id, is kept. The count is taken as
// written, so the reader must not report failure once all words are read.
Node decode_node(const DatDatabase& db, std::uint32_t offset) {
  const Bytes bytes = db.read_file_data(offset, dat::BTREE_NODE_SIZE).value();
  common::Reader in(bytes);
  Node node;
  for (std::size_t j = 0; j < dat::MAX_BRANCHES; ++j)
    node.branches.push_back(in.u32());
  const std::uint32_t count = in.u32();
  for (std::uint32_t i = 0; i < count; ++i) {
    in.u32();
    node.ids.push_back(in.u32());
    for (int k = 0; k < 4; ++k)
      in.u32();
  }
  EXPECT_FALSE(in.failed());
  return node;
}

// Walks in key order: child 0, entry 0, child 1, ... Records each leaf's depth.
void walk_in_order(const DatDatabase& db, std::uint32_t offset, std::size_t depth,
                   std::vector<std::uint32_t>& ids, std::vector<std::size_t>& leaf_depths) {
  const Node node = decode_node(db, offset);
  ASSERT_LE(node.ids.size(), dat::MAX_ENTRIES);
  // A zero first branch marks a leaf, whatever the other branches hold; its ids are appended as
  // they lie and its depth is recorded for the balance check.
  const bool leaf = node.branches[0] == 0;
  if (leaf) {
    leaf_depths.push_back(depth);
    ids.insert(ids.end(), node.ids.begin(), node.ids.end());
    return;
  }
  // A node with n entries has n + 1 children, and child j is walked before entry j, so the ids
  // come out ascending only if every subtree sits between its neighbouring entries.
  for (std::size_t j = 0; j <= node.ids.size(); ++j) {
    ASSERT_NE(node.branches[j], 0u);
    walk_in_order(db, node.branches[j], depth + 1, ids, leaf_depths);
    if (j < node.ids.size()) ids.push_back(node.ids[j]);
  }
}

TEST(DatWriter, BuildsABalancedSortedBTree) {
  ScratchDir dir;
  // The counts sit at the capacity limits: 61 entries fill one node, 62 force a second level, and
  // two levels hold 61 + 62 × 61 = 3843, so 3844 and 5000 need a third.
  for (const std::size_t count : {1, 61, 62, 200, 3844, 5000}) {
    DatWriter writer(1024);
    // Seeding with the count keeps each case reproducible; the set drops repeated ids and keeps
    // them sorted, so its order is the expected walk.
    std::mt19937 rng(static_cast<std::uint32_t>(count));
    std::set<std::uint32_t> ids;
    while (ids.size() < count)
      ids.insert(rng());
    for (const std::uint32_t id : ids)
      writer.add(id, {static_cast<std::uint8_t>(id)});
    const auto written = writer.write(dir / "tree.dat");
    ASSERT_TRUE(written);
    const auto db = DatDatabase::open(dir / "tree.dat");
    ASSERT_TRUE(db);

    std::vector<std::uint32_t> in_order;
    std::vector<std::size_t> leaf_depths;
    // Depth starts at 1 at the root, so a lone root leaf counts as one level.
    walk_in_order(*db, written->header.root_offset, 1, in_order, leaf_depths);
    EXPECT_EQ(in_order, std::vector<std::uint32_t>(ids.begin(), ids.end())) << count;
    // Equal minimum and maximum leaf depth means every leaf lies on the same level.
    EXPECT_EQ(std::ranges::min(leaf_depths), std::ranges::max(leaf_depths)) << count;
    // The fewest levels that can hold the entries: 61 in one node, 3843 in two levels.
    const std::size_t levels = count <= 61 ? 1 : count <= 3843 ? 2 : 3;
    EXPECT_EQ(leaf_depths.front(), levels) << count;
  }
}

Bytes file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

TEST(DatWriter, ScattersBlocksDeterministically) {
  ScratchDir dir;
  // Twenty files of 1000 bytes in 256-byte blocks: with 252 data bytes a block, each needs four
  // blocks (252 × 3 = 756, 244 left), so every file has links whose placement scattering can
  // change.
  const auto write = [&](std::optional<std::uint64_t> seed, std::string_view name) {
    DatWriter writer(256);
    if (seed) writer.scatter(*seed);
    for (std::uint32_t id = 1; id <= 20; ++id)
      writer.add(id, Bytes(1000, static_cast<std::uint8_t>(id)));
    auto written = writer.write(dir / name);
    EXPECT_TRUE(written);
    return *written;
  };
  const auto in_order = write(std::nullopt, "plain.dat");
  const auto a = write(1, "a.dat");
  const auto b = write(1, "b.dat");
  const auto c = write(2, "c.dat");
  // The same seed must give identical files and a different seed a different one, so placement
  // depends only on the seed.
  EXPECT_EQ(file_bytes(dir / "a.dat"), file_bytes(dir / "b.dat"));
  EXPECT_NE(file_bytes(dir / "a.dat"), file_bytes(dir / "c.dat"));

  // A chain counts as laid in order when each block starts exactly one block size after the one
  // before it.
  const auto consecutive = [](const datgen::WrittenChain& chain) {
    for (std::size_t k = 1; k < chain.blocks.size(); ++k) {
      if (chain.blocks[k] != chain.blocks[k - 1] + 256) return false;
    }
    return true;
  };
  EXPECT_TRUE(std::ranges::all_of(in_order.file_chains, consecutive));
  EXPECT_FALSE(std::ranges::all_of(a.file_chains, consecutive));
  // Whatever the placement, every file must read back with its own contents.
  for (const auto* written : {&in_order, &a, &c}) {
    const auto db = DatDatabase::open(written->path);
    ASSERT_TRUE(db);
    for (std::uint32_t id = 1; id <= 20; ++id) {
      EXPECT_EQ(db->get_file(id).value(), Bytes(1000, static_cast<std::uint8_t>(id)));
    }
  }
}

TEST(DatWriter, ReportsFixtureMistakes) {
  ScratchDir dir;
  struct Case {
    std::function<void(DatWriter&)> build;
    std::string_view message;
  };
  // Each fixture must come back as an error from write, with the exact message shown. file(id, n)
  // names the n-th copy of an id, counting from 0: the second case adds id 9 once, so copy 0
  // exists but copy 1 does not.
  const Case cases[] = {
      {[](DatWriter& w) { w.directory({datgen::NodeShape({datgen::file(9)})}); },
       "Other error: no file 00000009 number 0 was added"},
      {[](DatWriter& w) { w.add(9, {}).directory({datgen::NodeShape({datgen::file(9, 1)})}); },
       "Other error: no file 00000009 number 1 was added"},
      {[](DatWriter& w) { w.directory({datgen::NodeShape({}, {datgen::node(3)})}); },
       "Other error: no directory node 3"},
      {[](DatWriter& w) {
         // One leaf cannot hold the later copies of an id added 70 times.
         for (int i = 0; i < 70; ++i)
           w.add(5, {});
       },
       "Other error: an id is added too often to fit the leaves of a directory"},
  };
  for (const Case& c : cases) {
    // A fresh writer for each case keeps one fixture's files and shapes out of the next.
    DatWriter writer(1024);
    c.build(writer);
    const auto written = writer.write(dir / "bad.dat");
    ASSERT_FALSE(written) << c.message;
    EXPECT_EQ(written.error().message(), c.message);
  }
}

}  // namespace
