// Opening DATs: header, block chains, the directory walk and file lookup, over files
// written by the DAT writer (and patched where a fault needs a corrupt byte).
#include "dat/database.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "datgen/dat_writer.hpp"
#include "testing/bytes.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using common::Bytes;
using common::DatError;
using dat::DatDatabase;
using datgen::DatWriter;
using testing_support::le32;
using testing_support::patch_file;
using testing_support::ScratchDir;

// Pseudo-random bytes fixed by size and seed, so a test can rebuild the contents it expects
// instead of keeping a copy of what it wrote.
Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes out(size);
  std::mt19937 rng(seed);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

// The string's characters as bytes, with no terminator.
Bytes text(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Both ways of reading a DAT's blocks; every read must give the same bytes or error
// either way.
constexpr dat::DatAccess ACCESSES[] = {dat::DatAccess::Mapped, dat::DatAccess::Positioned};

// Label for SCOPED_TRACE, so a failure names the access mode it happened under.
std::string_view access_name(dat::DatAccess access) {
  return access == dat::DatAccess::Mapped ? "mapped" : "positioned reads";
}

TEST(DatDatabase, OpensAndReadsFiles) {
  ScratchDir dir;
  const Bytes big = pattern(5000, 1);
  // One plain file and one LRS-compressed 5000-byte file; sorted_ids comes back ascending, and an
  // unknown id is a NotFound error printing the id as eight hex digits, 0x2A as 0000002A.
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

TEST(DatHeader, ReadsEveryFieldWithoutValidating) {
  ScratchDir dir;
  // The header callback overwrites every field but block_size and root_offset, which keep the
  // writer's values; opening reads all of them back unchanged, and the odd magic only makes the
  // kind UnrecognizedDat while the file still reads.
  const auto written = DatWriter(1024)
                           .add(1, text("x"))
                           .header([](dat::DatHeader& h) {
                             h.magic = 0x12345678;
                             h.file_size = 3, h.dataset = 4, h.subset = 5, h.free_head = 6;
                             h.free_tail = 7, h.free_count = 8, h.new_lru = 10, h.old_lru = 11;
                             h.use_lru = 12, h.master_map_id = 13, h.engine_version = 14;
                             h.game_version = 15, h.version_minor = 17;
                             for (std::size_t i = 0; i < 16; ++i)
                               h.version_string[i] = 0xF0 + i;
                           })
                           .write(dir / "odd.dat");
  ASSERT_TRUE(written);
  auto db = DatDatabase::open(dir / "odd.dat");
  ASSERT_TRUE(db) << db.error().message();
  const dat::DatHeader& h = db->header();
  const std::vector<std::uint32_t> fields = {
      h.magic,         h.block_size,     h.file_size,    h.dataset,      h.subset,  h.free_head,
      h.free_tail,     h.free_count,     h.root_offset,  h.new_lru,      h.old_lru, h.use_lru,
      h.master_map_id, h.engine_version, h.game_version, h.version_minor};
  EXPECT_EQ(fields,
            (std::vector<std::uint32_t>{0x12345678, 1024, 3, 4, 5, 6, 7, 8,
                                        written->header.root_offset, 10, 11, 12, 13, 14, 15, 17}));
  EXPECT_EQ(testing_support::to_hex(h.version_string),
            "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF");
  EXPECT_EQ(db->kind(), dat::DatKind::UnrecognizedDat);
  EXPECT_EQ(db->get_file(1).value(), text("x"));
}

TEST(DatHeader, ShortFileNamesTheFirstMissingField) {
  struct Case {
    std::size_t length;
    std::string_view field;
  };
  // Header fields are read as 32-bit words from 0x140 in the order listed above, with the 16-byte
  // version_string at 0x17C and version_minor at 0x18C, so a file of L bytes fails on the field
  // that holds byte L: 0x143 bytes leave magic one byte short, 0x162 cuts root_offset at 0x160,
  // 0x18B cuts version_string, and 0x190 holds the whole header. Even an empty file is reported at
  // magic.
  constexpr Case cases[] = {
      {0, "magic"},
      {0x143, "magic"},
      {0x144, "block_size"},
      {0x162, "root_offset"},
      {0x17C, "version_string"},
      {0x18B, "version_string"},
      {0x18C, "version_minor"},
      {0x18F, "version_minor"},
      {0x190, ""},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    testing_support::write_file(dir / "short.dat", Bytes(c.length, 0));
    const auto db = DatDatabase::open(dir / "short.dat");
    // A complete all-zero header has root offset zero, which opens as a DAT with no entries.
    if (c.field.empty()) {
      ASSERT_TRUE(db) << c.length;
      EXPECT_EQ(db->entry_count(), 0u);
      continue;
    }
    ASSERT_FALSE(db) << c.length;
    EXPECT_EQ(db.error().kind(), DatError::Kind::BinRead);
    EXPECT_EQ(db.error().message(),
              fmt::format("Binary read error: failed to fill whole buffer (While parsing field "
                          "'{}' in DatHeader)",
                          c.field));
  }
}

TEST(DatDatabase, MissingFileNamesPathAndCause) {
  ScratchDir dir;
  const auto path = dir / "missing.dat";
  const auto db = DatDatabase::open(path);
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DatError::Kind::PathError);
  // The message carries the path and the operating system's own text and code for the failure.
  EXPECT_EQ(db.error().message(),
            "Failed to open file at " + path.string() + ": No such file or directory (os error 2)");
}

TEST(DatDatabase, ReadsBlockChains) {
  ScratchDir dir;
  const Bytes two_blocks = pattern(2000, 2);
  const Bytes one_piece = pattern(3000, 3);
  const Bytes at_end = pattern(100, 4);
  // In 1024-byte blocks each holds 1020 data bytes, so file 1 takes two. Files 2 and 5 are stored
  // as one piece after a single zero link; declare_size(3000) follows file 5, whose read must then
  // fail as running past the file's end. Files 3 and 4 are empty, 4 with its stored flag set to 1.
  const auto written = DatWriter(1024)
                           .scatter(5)
                           .add(1, two_blocks)
                           .add_stored(2, one_piece, 0, datgen::ChainLayout::OnePiece)
                           .add(3, {})
                           .add_stored(4, {}, 1)
                           .add_stored(5, at_end, 0, datgen::ChainLayout::OnePiece)
                           .declare_size(3000)
                           .write(dir / "chains.dat");
  ASSERT_TRUE(written);
  const auto& blocks = written->file_chains[0].blocks;
  ASSERT_EQ(blocks.size(), 2u);
  // The chain is complete after 1020 + 980 bytes: the second block's link is never
  // followed, even when it points nowhere.
  patch_file(dir / "chains.dat", blocks[1], le32(0xFFFFFFF0));

  for (const dat::DatAccess access : ACCESSES) {
    SCOPED_TRACE(access_name(access));
    auto db = DatDatabase::open(dir / "chains.dat", access);
    ASSERT_TRUE(db) << db.error().message();
    // mapped() reports the access actually in use; Positioned must not map.
    EXPECT_EQ(db->mapped(), access == dat::DatAccess::Mapped);
    EXPECT_EQ(db->get_file(1).value(), two_blocks);
    // Reading 1020 bytes from a chain's first block returns exactly that block's data bytes.
    EXPECT_EQ(db->read_file_data(blocks[0], 1020).value(),
              Bytes(two_blocks.begin(), two_blocks.begin() + 1020));
    // A first block with link 0 holds everything in one piece.
    EXPECT_EQ(db->get_file(2).value(), one_piece);
    // Length 0 reads nothing, compressed or not, wherever it points.
    EXPECT_EQ(db->get_file(3).value(), Bytes{});
    EXPECT_EQ(db->get_file(4).value(), Bytes{});
    // Zero length succeeds even at an offset far past the file.
    EXPECT_EQ(db->read_file_data(0xFFFFFFF0, 0).value(), Bytes{});
    // A last block whose bytes run past the end of the file.
    const auto short_read = db->get_file(5);
    ASSERT_FALSE(short_read);
    EXPECT_EQ(short_read.error().kind(), DatError::Kind::Io);
    EXPECT_EQ(short_read.error().message(), "IO error: failed to fill whole buffer");
  }
}

// Blocks at the very end of the file: a link is read with the bytes after it, and
// what the link says decides whether bytes missing after it matter.
TEST(DatDatabase, ReadsBlocksThatEndTheFile) {
  ScratchDir dir;
  // An empty DAT in 16-byte blocks; its length is where each case's block is written.
  const auto written = DatWriter(16).write(dir / "end.dat");
  ASSERT_TRUE(written);
  const std::uint64_t end = written->file_length;
  const Bytes tail = pattern(10, 9);
  struct Case {
    std::string_view name;
    std::uint32_t link;
    std::uint32_t back;  // the read starts this many bytes before the end
    std::uint32_t length;
    std::optional<std::size_t> first_bytes;  // the tail's first bytes, or failure
  };
  // The appended block is 14 bytes, two short of a whole block. With link 0 its bytes are one
  // piece, so 10 or fewer succeed and 11 or 40 run out. With link 0x20 a chunk holds at most 12
  // bytes: 10 fit here so the link is never followed, while 11 need a chunk the file cannot
  // supply.
  const Case cases[] = {
      {"a last block that holds what is asked", 0, 14, 10, 10},
      {"a last block that holds more than is asked", 0, 14, 4, 4},
      {"a last block short of what is asked", 0, 14, 11, std::nullopt},
      {"a last block short of a whole block", 0, 14, 40, std::nullopt},
      {"a linked block whose chunk runs past the end", 0x20, 14, 11, std::nullopt},
      {"a linked block that holds its whole chunk", 0x20, 14, 10, 10},
      {"a link cut by the end", 0, 2, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file gets one more block: a link and ten bytes, where it used to end.
    std::filesystem::resize_file(dir / "end.dat", end);
    Bytes block = le32(c.link);
    block.insert(block.end(), tail.begin(), tail.end());
    patch_file(dir / "end.dat", end, block);
    for (const dat::DatAccess access : ACCESSES) {
      SCOPED_TRACE(access_name(access));
      auto db = DatDatabase::open(dir / "end.dat", access);
      ASSERT_TRUE(db) << db.error().message();
      // back counts from the end of the 14-byte block: 14 starts at its link, 2 starts twelve
      // bytes in, where only half a link remains, which fails even for one byte.
      const auto at = static_cast<std::uint32_t>(end + 14 - c.back);
      const auto read = db->read_file_data(at, c.length);
      // read_chain must agree with read_file_data byte for byte and error for error.
      const auto chain = db->read_chain(at, c.length);
      if (c.first_bytes) {
        const Bytes expected(tail.begin(), tail.begin() + static_cast<long>(*c.first_bytes));
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, expected);
        ASSERT_TRUE(chain) << chain.error().message();
        EXPECT_TRUE(std::ranges::equal(chain->bytes(), expected));
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "IO error: failed to fill whole buffer");
        ASSERT_FALSE(chain);
        EXPECT_EQ(chain.error().message(), "IO error: failed to fill whole buffer");
      }
    }
  }
}

// Chains followed one block at a time over the file's bytes: what a chain read must
// give, bytes or error text, however its blocks lie.
std::expected<Bytes, std::string> follow_chain(const Bytes& file, std::uint32_t block_size,
                                               std::uint32_t offset, std::uint32_t length) {
  // Each step reads a 4-byte little-endian link; link 0 means the rest of the length lies in this
  // block in one piece, any other link means at most block_size - 4 bytes are taken here before
  // moving on. For block_size 16 and length 30 with nonzero links the steps take 12, 12 and 6, and
  // the last link is read but not followed.
  const std::string short_read = "IO error: failed to fill whole buffer";
  // More than the whole file cannot be in one chain.
  if (length > file.size()) return std::unexpected(short_read);
  Bytes out;
  // Offsets are 64-bit so a link near 2^32 plus its 4 bytes cannot wrap.
  std::uint64_t at = offset;
  std::uint64_t blocks = 0;
  while (out.size() < length) {
    if (at + 4 > file.size()) return std::unexpected(short_read);
    const std::uint32_t next = file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                               static_cast<std::uint32_t>(file[at + 3]) << 24;
    const std::size_t left = length - out.size();
    const std::size_t take = next == 0 ? left : std::min<std::size_t>(left, block_size - 4);
    // Only nonzero links count as blocks; more than the file's block count plus one means the
    // chain loops. This check comes before the chunk's bounds check, so a step that both exceeds
    // the count and runs past the file reports corruption.
    if (next != 0 && ++blocks > file.size() / block_size + 1) {
      return std::unexpected(fmt::format(
          "Corruption detected: block chain at offset 0x{:08X} runs through more blocks than "
          "the file holds",
          offset));
    }
    if (at + 4 + take > file.size()) return std::unexpected(short_read);
    out.insert(out.end(), file.begin() + static_cast<long>(at + 4),
               file.begin() + static_cast<long>(at + 4 + take));
    at = next;
  }
  return out;
}

// Blocks laid out one after another, as most chains are, with links that now and
// then jump elsewhere, end the chain early or loop, in files cut anywhere: every
// read agrees with following the chain block by block, mapped or not, with or
// without a window.
TEST(DatDatabase, ReadsChainsAsFollowedBlockByBlock) {
  ScratchDir dir;
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    // Odd trials use 16-byte blocks, even ones 64.
    const std::uint32_t block_size = trial % 2 ? 16 : 64;
    const auto path = dir / fmt::format("chains{}.dat", trial);
    ASSERT_TRUE(DatWriter(block_size).write(path));
    Bytes file = testing_support::read_file(path);
    const std::uint64_t first = file.size();
    // Between 40 and 239 blocks are appended after the empty DAT.
    const std::uint32_t count = 40 + rng() % 200;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t pick = rng() % 20;
      const std::uint64_t here = first + std::uint64_t{i} * block_size;
      // Three links in four point to the next block, three in twenty to a random block of the run
      // (loops included), one in twenty to 0 and one in twenty to any 32-bit value.
      const std::uint64_t link = pick < 15   ? here + block_size
                                 : pick < 18 ? first + std::uint64_t{rng() % count} * block_size
                                 : pick < 19 ? 0
                                             : rng();
      Bytes block = le32(static_cast<std::uint32_t>(link));
      const Bytes payload = pattern(block_size - 4, rng());
      block.insert(block.end(), payload.begin(), payload.end());
      file.insert(file.end(), block.begin(), block.end());
    }
    // Every third file loses its last 0 to 3 × block_size - 1 bytes, so reads may meet a block or
    // link cut anywhere.
    if (trial % 3 == 0) {
      // Erased rather than resized: GCC 12 misreads a shrinking resize as an overflow.
      file.erase(file.end() - static_cast<long>(rng() % (block_size * 3)), file.end());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));

    auto mapped = DatDatabase::open(path, dat::DatAccess::Mapped);
    ASSERT_TRUE(mapped) << mapped.error().message();
    ASSERT_TRUE(mapped->mapped());
    auto positioned = DatDatabase::open(path, dat::DatAccess::Positioned);
    ASSERT_TRUE(positioned) << positioned.error().message();
    for (int read = 0; read < 100; ++read) {
      // Reads start on a block of the appended run, which after a cut may lie past the end;
      // lengths are usually up to four blocks and sometimes up to 200, long enough to meet loops
      // and overruns.
      const auto offset = static_cast<std::uint32_t>(first + (rng() % count) * block_size);
      const std::uint32_t length = 1 + rng() % (rng() % 4 == 0 ? 200 * block_size : 4 * block_size);
      const auto expected = follow_chain(file, block_size, offset, length);
      // Also with some part of the file at hand in a window, wherever it lies.
      const std::uint64_t from = rng() % file.size();
      const std::uint64_t to = from + rng() % (file.size() - from + 1);
      const dat::BlockWindow window(from, Bytes(file.begin() + static_cast<long>(from),
                                                file.begin() + static_cast<long>(to)));
      // Every pairing of access mode and window must match the model, including its exact error
      // text.
      for (const DatDatabase* db : {&*mapped, &*positioned}) {
        for (const dat::BlockWindow* held :
             {static_cast<const dat::BlockWindow*>(nullptr), &window}) {
          const auto got = db->read_file_data(offset, length, held);
          const auto chain = db->read_chain(offset, length, held);
          SCOPED_TRACE(fmt::format("trial {} offset {} length {} window {} {}", trial, offset,
                                   length, held ? fmt::format("{}..{}", from, to) : "none",
                                   db->mapped() ? "mapped" : "positioned reads"));
          if (expected) {
            ASSERT_TRUE(got) << got.error().message();
            ASSERT_EQ(*got, *expected);
            ASSERT_TRUE(chain) << chain.error().message();
            ASSERT_TRUE(std::ranges::equal(chain->bytes(), *expected));
          } else {
            ASSERT_FALSE(got);
            ASSERT_EQ(got.error().message(), expected.error());
            ASSERT_FALSE(chain);
            ASSERT_EQ(chain.error().message(), expected.error());
          }
        }
      }
    }
  }
}

// Files 1..200 hold their own id, and a second file 7 comes last; shapes name them
// by id and copy number.
struct ShapeCase {
  std::string_view name;
  std::vector<datgen::NodeShape> nodes;
  std::vector<datgen::EntrySlot> expected;  // the files the directory holds
  std::string_view error;                   // "{}" stands for the offset of node `error_node`
  std::size_t error_node;
};

std::vector<ShapeCase> shape_cases() {
  using datgen::file;
  using datgen::NodeShape;
  using datgen::raw_offset;
  // node(i) branches to the i-th shape in the list; raw_offset writes a literal offset, including
  // 0 or one that points nowhere.
  const auto node = [](std::size_t i) { return datgen::node(i); };
  std::vector<ShapeCase> cases;
  const auto reads = [&](std::string_view name, std::vector<NodeShape> nodes,
                         std::vector<datgen::EntrySlot> expected) {
    cases.push_back({name, std::move(nodes), std::move(expected), {}, 0});
  };
  const auto fails = [&](std::string_view name, std::vector<NodeShape> nodes,
                         std::string_view error, std::size_t error_node) {
    cases.push_back({name, std::move(nodes), {}, error, error_node});
  };

  reads("no root", {}, {});
  reads("empty root", {NodeShape()}, {});
  reads("one leaf", {NodeShape({file(1), file(2)})}, {file(1), file(2)});
  // The third NodeShape argument is the count written into the node; here 1, so the second filled
  // slot is never read.
  reads("count below the filled slots", {NodeShape({file(1), file(2)}, {}, 1)}, {file(1)});
  // A zero first branch makes the node a leaf, so node 1 is never reached.
  reads("branch 0 empty hides later branches",
        {NodeShape({file(1)}, {raw_offset(0), node(1)}), NodeShape({file(2)})}, {file(1)});
  // Two entries mean three children; branch 3 lies beyond them and its value is never used as an
  // offset.
  reads("n = 2 follows three children and ignores branch 3",
        {NodeShape({file(1), file(2)}, {node(1), node(2), node(3), raw_offset(0xFFFFFF00)}),
         NodeShape({file(3)}), NodeShape({file(4)}), NodeShape({file(5)})},
        {file(1), file(2), file(3), file(4), file(5)});
  // A zero branch after the first is passed over and the walk goes on to the next.
  reads("a zero among the children is skipped",
        {NodeShape({file(1), file(2)}, {node(1), raw_offset(0), node(2)}), NodeShape({file(3)}),
         NodeShape({file(4)})},
        {file(1), file(2), file(3), file(4)});
  {
    // 61 entries and 62 children, the most a node holds; the children hold ids 101 to 162.
    std::vector<NodeShape> nodes(1);
    std::vector<datgen::EntrySlot> expected;
    for (std::uint32_t i = 1; i <= 61; ++i) {
      nodes[0].entries.push_back(file(i));
      expected.push_back(file(i));
    }
    for (std::uint32_t c = 1; c <= 62; ++c) {
      nodes[0].branches.push_back(node(c));
      nodes.push_back(NodeShape({file(100 + c)}));
      expected.push_back(file(100 + c));
    }
    reads("n = 61 follows 62 children", std::move(nodes), std::move(expected));
  }
  // A count of 62 makes the reader parse an entry beyond the node's bytes, so the open fails
  // inside the entry parse.
  fails("n = 62", {NodeShape({file(1)}, {}, 62)},
        "Binary read error: failed to fill whole buffer (While parsing field 'bit_flags' in "
        "DatFileEntry)",
        0);
  // When an id appears more than once, a child's copy wins over its parent's, and a later
  // sibling's over an earlier one's.
  reads("an id in the root and a child: the child's wins",
        {NodeShape({file(7, 0), file(1)}, {node(1)}), NodeShape({file(7, 1)})},
        {file(7, 1), file(1)});
  reads(
      "an id in two siblings: the later sibling's wins",
      {NodeShape({file(1)}, {node(1), node(2)}), NodeShape({file(7, 1)}), NodeShape({file(7, 0)})},
      {file(1), file(7, 0)});
  // The first of these failures names node 0, the node reached twice, and the second names node 1.
  fails("a branch back to the root",
        {NodeShape({file(1)}, {node(1)}), NodeShape({file(2)}, {node(0)})},
        "Corruption detected: directory node at offset 0x{:08X} is reached more than once", 0);
  fails("a subtree shared by two branches",
        {NodeShape({file(1)}, {node(1), node(1)}), NodeShape({file(2)})},
        "Corruption detected: directory node at offset 0x{:08X} is reached more than once", 1);
  // The branch lies past the file's end, so the open fails as a short read and the message has no
  // offset.
  fails("a branch past the end of the file", {NodeShape({file(1)}, {raw_offset(0x7FFFFF00)})},
        "IO error: failed to fill whole buffer", 0);
  return cases;
}

TEST(DatDirectory, WalksTreeShapes) {
  ScratchDir dir;
  for (const ShapeCase& c : shape_cases()) {
    // Ids 1 to 200 become entries 0 to 199 in add order and the second 7 becomes entry 200, which
    // is how index is derived below.
    DatWriter writer(1024);
    for (std::uint32_t id = 1; id <= 200; ++id)
      writer.add(id, le32(id));
    writer.add(7, text("second copy of 7"));
    const auto written = writer.directory(c.nodes).write(dir / "shape.dat");
    ASSERT_TRUE(written) << c.name << ": " << written.error().message();

    const auto db = DatDatabase::open(dir / "shape.dat");
    if (!c.error.empty()) {
      ASSERT_FALSE(db) << c.name;
      // error_node picks the written node whose offset fills the "{}"; messages without one ignore
      // the value.
      const std::uint32_t offset =
          c.error_node < written->node_offsets.size() ? written->node_offsets[c.error_node] : 0;
      EXPECT_EQ(db.error().message(), fmt::format(fmt::runtime(c.error), offset)) << c.name;
      continue;
    }
    ASSERT_TRUE(db) << c.name << ": " << db.error().message();
    EXPECT_EQ(db->entry_count(), c.expected.size()) << c.name;
    for (const datgen::EntrySlot& slot : c.expected) {
      const auto ref = std::get<datgen::FileRef>(slot);
      // Files were added in id order, then the second 7 last.
      const std::size_t index = ref.nth == 0 ? ref.id - 1 : 200;
      const dat::DatFileEntry* entry = db->find(ref.id);
      ASSERT_NE(entry, nullptr) << c.name << ": " << ref.id;
      // Each found entry must equal the writer's record of that exact copy, not just carry the
      // right id.
      EXPECT_EQ(*entry, written->entries[index]) << c.name << ": " << ref.id;
    }
  }
}

TEST(DatDirectory, RefusesAbsurdDepth) {
  ScratchDir dir;
  // Each node holds one entry and branches to the next, so depth equals the node count: 64 levels
  // open, 65 are refused at the 65th node, node_offsets[64].
  for (const std::size_t depth : {64, 65}) {
    std::vector<datgen::NodeShape> chain(depth);
    for (std::size_t i = 0; i < depth; ++i) {
      chain[i].entries = {datgen::file(static_cast<std::uint32_t>(i + 1))};
      if (i + 1 < depth) chain[i].branches = {datgen::node(i + 1)};
    }
    DatWriter writer(256);
    for (std::uint32_t id = 1; id <= depth; ++id)
      writer.add(id, le32(id));
    const auto written = writer.directory(chain).write(dir / "deep.dat");
    ASSERT_TRUE(written);
    const auto db = DatDatabase::open(dir / "deep.dat");
    if (depth == 64) {
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_EQ(db->entry_count(), 64u);
    } else {
      ASSERT_FALSE(db);
      EXPECT_EQ(db.error().message(),
                fmt::format("Corruption detected: directory is deeper than 64 levels at node "
                            "offset 0x{:08X}",
                            written->node_offsets[64]));
    }
  }
}

TEST(DatDirectory, RefusesMoreNodesThanTheFileHolds) {
  // Offsets one byte apart inside a run of zeros each read as an empty leaf: 62 nodes
  // where the file has room for a handful.
  ScratchDir dir;
  // Places 62 branches at consecutive byte offsets from zeros_at under a root whose 61 entries all
  // name file 1, 63 nodes in all.
  const auto write = [&](std::uint32_t zeros_at) {
    std::vector<datgen::BranchTarget> branches;
    for (std::uint32_t j = 0; j < 62; ++j)
      branches.push_back(datgen::raw_offset(zeros_at + j));
    return DatWriter(1024)
        .add_stored(1, Bytes(8000, 0), 0, datgen::ChainLayout::OnePiece)
        .directory(
            {datgen::NodeShape(std::vector<datgen::EntrySlot>(61, datgen::file(1)), branches)})
        .write(dir / "overlap.dat");
  };
  // The first write only finds where file 1's one piece lands: a zero link and 8000 zero bytes.
  const auto first = write(0);
  ASSERT_TRUE(first);
  // The second write aims the branches at those zeros, and the check below confirms the piece did
  // not move, so each branch decodes as an empty leaf.
  const auto written = write(first->entries[0].offset);
  ASSERT_TRUE(written);
  ASSERT_EQ(written->entries[0].offset, first->entries[0].offset);
  const auto db = DatDatabase::open(dir / "overlap.dat");
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption);
  EXPECT_TRUE(db.error().message().starts_with(
      "Corruption detected: directory has more nodes than the file has room for"))
      << db.error().message();
}

TEST(DatDatabase, RefusesCorruptChains) {
  ScratchDir dir;
  // Block sizes that leave no data bytes: refused once a link must be followed (the
  // root node spans two blocks), accepted while no chain is read.
  for (const std::uint32_t block_size : {0u, 1u, 4u}) {
    const auto edit = [&](dat::DatHeader& h) { h.block_size = block_size; };
    ASSERT_TRUE(DatWriter(1024).add(1, text("x")).header(edit).write(dir / "tiny.dat"));
    const auto db = DatDatabase::open(dir / "tiny.dat");
    ASSERT_FALSE(db) << block_size;
    EXPECT_EQ(db.error().kind(), DatError::Kind::Corruption);
    EXPECT_TRUE(db.error().message().starts_with(fmt::format(
        "Corruption detected: block size {} leaves no room for data after the block link",
        block_size)))
        << db.error().message();

    ASSERT_TRUE(DatWriter(1024).header(edit).write(dir / "tiny-empty.dat"));
    EXPECT_TRUE(DatDatabase::open(dir / "tiny-empty.dat"));
  }

  // A chain whose last link points back to an earlier block, read with a length the
  // file could hold but that needs more blocks than the file has.
  const auto looped = DatWriter(16).add(1, pattern(40, 6)).write(dir / "loop.dat");
  ASSERT_TRUE(looped);
  const auto& blocks = looped->file_chains[0].blocks;
  // 40 bytes at 12 data bytes a block take four blocks (12 × 3 = 36, 4 left).
  ASSERT_EQ(blocks.size(), 4u);
  // Pointing the last link at block 1 turns blocks 1 to 3 into a loop; a read of the whole file's
  // length from block 0 passes the length check and cycles until the block count exceeds the
  // file's.
  patch_file(dir / "loop.dat", blocks[3], le32(blocks[1]));
  auto db = DatDatabase::open(dir / "loop.dat");
  ASSERT_TRUE(db) << db.error().message();
  const auto read = db->read_file_data(blocks[0], static_cast<std::uint32_t>(looped->file_length));
  ASSERT_FALSE(read);
  // The error names the chain's first block, not the block where the loop closes.
  EXPECT_EQ(read.error().message(),
            fmt::format("Corruption detected: block chain at offset 0x{:08X} runs through more "
                        "blocks than the file holds",
                        blocks[0]));
}

// A DAT cut short while mapped: a read that meets a page gone with the cut is a read
// error, never a SIGBUS, and what still lies before the cut reads as before. Chains
// of one block are read where they lie in the mapping; longer ones are gathered.
TEST(DatDatabase, MappedFileCutShortReadsAsFileEndsNow) {
  ScratchDir dir;
  DatWriter writer(1024);
  writer.scatter(3);
  std::vector<Bytes> files;
  // Every third file is 3000 bytes, three blocks of 1020 data bytes, the rest 600 bytes in one
  // block; every fifth is LRS-compressed.
  for (std::uint32_t id = 0; id < 120; ++id) {
    files.push_back(pattern(id % 3 == 0 ? 3000 : 600, id));
    if (id % 5 == 4) {
      writer.add_lrs(id, files.back());
    } else {
      writer.add(id, files.back());
    }
  }
  const auto written = writer.write(dir / "cut.dat");
  ASSERT_TRUE(written);
  auto db = DatDatabase::open(dir / "cut.dat");
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->mapped());
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    const auto& entry = *db->find(id);
    const auto bytes = db->get_file_bytes(entry);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(std::ranges::equal(bytes->bytes(), files[id])) << id;
    // Stored in one block and not compressed: a view of the mapping, no copy.
    EXPECT_EQ(bytes->through_mapping(), files[id].size() <= 1020 && !entry.compressed()) << id;
  }
  // No read so far has touched a missing page.
  EXPECT_FALSE(db->mapping_faulted());

  // Cut on a page boundary halfway: every page after it is gone.
  const std::uint64_t cut = written->file_length / 2 / 4096 * 4096;
  std::filesystem::resize_file(dir / "cut.dat", cut);
  std::size_t lost = 0;
  for (std::uint32_t id = 0; id < files.size(); ++id) {
    SCOPED_TRACE(id);
    const auto& chain = written->file_chains[id].blocks;
    const auto& entry = written->entries[id];
    // Whether the file still holds the whole chain: every block's link and bytes.
    const bool whole = std::ranges::all_of(chain, [&](std::uint32_t block) {
      // For the last block only its link and remaining bytes must fit: a 3000-byte file keeps
      // (2999 % 1020) + 1 = 960 bytes after its last link.
      return block + std::uint64_t{1024} <= cut ||
             (block == chain.back() && block + 4 + (entry.size - 1) % 1020 + 1 <= cut);
    });
    // The database was opened and mapped before the cut, so these reads go through the old
    // mapping.
    const auto read = db->get_file(id);
    if (whole) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, files[id]);
    } else {
      ++lost;
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), "IO error: failed to fill whole buffer");
    }
  }
  // The cut must leave some files whole and lose others, so both outcomes are exercised.
  EXPECT_GT(lost, 0u);
  EXPECT_LT(lost, files.size());
  // At least one read met a missing page and turned it into the error above.
  EXPECT_TRUE(db->mapping_faulted());
}

// Sizes near 4 GiB come from corrupt files; reading them must not allocate them. The
// reads run in a child process whose address space has room for the test but not for
// 4 GiB.
TEST(DatDatabaseDeathTest, HugeSizesAllocateNothing) {
  ScratchDir dir;
  // declare_size follows the file it applies to: 0xFFFFFFF0 for file 1's five bytes and 0xFFFFFFFF
  // for file 2's compressed bytes; file 3 keeps its stored size.
  const auto written = DatWriter(1024)
                           .add(1, text("small"))
                           .declare_size(0xFFFFFFF0)
                           .add_stored(2, datgen::lrs_compress(text("small")), 1)
                           .declare_size(0xFFFFFFFF)
                           .add_stored(3, testing_support::hex("FF FF FF FF 00 61 62"), 1)
                           .write(dir / "huge.dat");
  ASSERT_TRUE(written);
  const auto db = DatDatabase::open(dir / "huge.dat");
  ASSERT_TRUE(db);
  // The threadsafe style re-executes the test binary for this test alone, so the setup above runs
  // again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's address-space limit is its current size from /proc/self/statm plus 1 GiB, so
  // nothing near 4 GiB can be allocated there; files 1 and 2 must fail as short reads, file 3 must
  // expand to "ab", and _Exit reports the verdict without running destructors.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::ifstream statm("/proc/self/statm");
        std::uint64_t pages = 0;
        statm >> pages;
        limit.rlim_cur = pages * sysconf(_SC_PAGESIZE) + (std::uint64_t{1} << 30);
        setrlimit(RLIMIT_AS, &limit);
        const auto eof = [](const auto& read) {
          return !read && read.error().message() == "IO error: failed to fill whole buffer";
        };
        const auto expanded = db->get_file(3);
        const bool ok =
            eof(db->get_file(1)) && eof(db->get_file(2)) && expanded && *expanded == text("ab");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(DatDatabase, ManyThreadsReadAtOnce) {
  ScratchDir dir;
  std::mt19937 rng(11);
  DatWriter writer(256);
  // 300 files of up to 4999 bytes in scattered 256-byte blocks, odd ids LRS-compressed, all read
  // through one shared database.
  writer.scatter(11);
  std::vector<Bytes> files;
  for (std::uint32_t id = 0; id < 300; ++id) {
    files.push_back(pattern(rng() % 5000, id));
    if (id % 2) {
      writer.add_lrs(id, files.back());
    } else {
      writer.add(id, files.back());
    }
  }
  ASSERT_TRUE(writer.write(dir / "shared.dat"));
  const auto db = DatDatabase::open(dir / "shared.dat");
  ASSERT_TRUE(db);

  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 8; ++t) {
    // Each of the eight threads reads every file three times in its own shuffled order, seeded by
    // its index, so threads overlap on different files.
    threads.emplace_back([&, t] {
      std::vector<std::uint32_t> order(files.size());
      std::iota(order.begin(), order.end(), 0u);
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (int round = 0; round < 3; ++round) {
        for (const std::uint32_t id : order) {
          const auto read = db->get_file(id);
          // Failures are counted in an atomic rather than asserted inside the threads, and checked
          // once all have joined.
          if (!read || *read != files[id]) ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(DatDatabase, MovesKeepOneOpenFile) {
  ScratchDir dir;
  ASSERT_TRUE(DatWriter(1024).add(1, text("one")).write(dir / "a.dat"));
  ASSERT_TRUE(DatWriter(1024).add(2, text("two")).write(dir / "b.dat"));
  // Counts the process's open descriptors; the iterator's own descriptor is counted in every call
  // alike, so differences between calls are exact.
  const auto open_files = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  const auto before = open_files();
  {
    auto a = DatDatabase::open(dir / "a.dat");
    ASSERT_TRUE(a);
    // Moving leaves one open file, now owned by moved, not two.
    DatDatabase moved = std::move(*a);
    auto b = DatDatabase::open(dir / "b.dat");
    ASSERT_TRUE(b);
    EXPECT_EQ(open_files(), before + 2);
    moved = std::move(*b);  // closes a.dat
    EXPECT_EQ(open_files(), before + 1);
    EXPECT_EQ(moved.get_file(2).value(), text("two"));
  }
  // With a and b moved from, destroying all three leaves no file open.
  EXPECT_EQ(open_files(), before);
}

// Thousands of entries with scattered blocks, LRS entries and ids added twice; the
// directory must read back as the ids' last-added files.
TEST(DatDatabase, ReadsRandomMultiLevelDats) {
  struct Shape {
    std::uint32_t block_size;
    std::size_t fill;
    std::size_t files;
  };
  // A node fill of 5 in 256-byte blocks forces many levels for 1500 files; 61 fills nodes fully in
  // 1024-byte blocks.
  for (const Shape shape : {Shape{1024, 61, 4000}, Shape{256, 5, 1500}}) {
    ScratchDir dir;
    std::mt19937 rng(shape.files);
    DatWriter writer(shape.block_size);
    writer.scatter(shape.files).node_fill(shape.fill);
    std::map<std::uint32_t, Bytes> expected;
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < shape.files; ++i) {
      // Every tenth file repeats an earlier id: the later one must win.
      const bool repeat = i % 10 == 9;
      // Ids that are not repeats are random 32-bit values and may still collide with an earlier
      // one, which the map handles the same way.
      const std::uint32_t id = repeat ? ids[rng() % ids.size()] : rng();
      if (!repeat) ids.push_back(id);
      // One file in three is under 3000 bytes, the rest under 40; half are random bytes, half one
      // repeated byte.
      const std::size_t size = rng() % 3 == 0 ? rng() % 3000 : rng() % 40;
      Bytes data = rng() % 2 ? pattern(size, rng()) : Bytes(size, static_cast<std::uint8_t>(i));
      if (rng() % 3 == 0) {
        writer.add_lrs(id, data);
      } else {
        writer.add(id, data);
      }
      writer.stamp(static_cast<std::uint32_t>(i), rng());
      // The map keeps each id's last-added contents, which is what the directory must hold.
      expected[id] = std::move(data);
    }
    const auto written = writer.write(dir / "random.dat");
    ASSERT_TRUE(written) << written.error().message();
    // More than one node means the walk really crosses levels.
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
