// Writes DAT files: the header, entries as block chains (optionally scattered over
// the file), LRS-compressed entries, and the directory B-tree, either built from
// the entries or stated node by node to make odd or corrupt shapes.
//
//   auto dat = DatWriter(1024).add(0x01000001, bytes).add_lrs(0x06000002, texture)
//                  .write(dir / "portal.dat");
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "common/binary.hpp"
#include "common/error.hpp"
#include "dat/database.hpp"

namespace datgen {

// The LRS stream of `data`, with its u32 length prefix, made of literals and
// back-references; `dat::decompress_lrs` expands it back to `data`.
common::Bytes lrs_compress(common::ByteSpan data);

// The entry of the `nth` file (counting from 0) added with `id`.
struct FileRef {
  std::uint32_t id = 0;
  std::uint32_t nth = 0;
};
// A node of a hand-stated directory, by its index in the list given to `directory`.
struct NodeRef {
  std::size_t index = 0;
};

// An entry slot of a hand-stated node: an added file, or an entry written as given.
using EntrySlot = std::variant<FileRef, dat::DatFileEntry>;
// A branch of a hand-stated node: another node, or a raw offset (0 = no child).
using BranchTarget = std::variant<NodeRef, std::uint32_t>;

inline EntrySlot file(std::uint32_t id, std::uint32_t nth = 0) {
  return FileRef{id, nth};
}
inline BranchTarget node(std::size_t index) {
  return NodeRef{index};
}
inline BranchTarget raw_offset(std::uint32_t offset) {
  return offset;
}

// One hand-stated directory node. Branches not listed are 0; the stored entry count
// is `count` when given (it may claim more entries than the node holds), else the
// number of entries listed (at most 61).
struct NodeShape {
  explicit NodeShape(std::vector<EntrySlot> entries = {}, std::vector<BranchTarget> branches = {},
                     std::optional<std::uint32_t> count = std::nullopt)
      : entries(std::move(entries)), branches(std::move(branches)), count(count) {}

  std::vector<EntrySlot> entries;
  std::vector<BranchTarget> branches;
  std::optional<std::uint32_t> count;
};

// Where one chain was put: the first block's offset is the chain's offset.
struct WrittenChain {
  std::vector<std::uint32_t> blocks;
};

// What `write` produced, for tests that patch or check the file afterwards.
struct WrittenDat {
  std::filesystem::path path;
  dat::DatHeader header;
  std::uint64_t file_length = 0;
  // The directory entry and the blocks of every added file, in the order added.
  std::vector<dat::DatFileEntry> entries;
  std::vector<WrittenChain> file_chains;
  // The offsets and blocks of the directory nodes (hand-stated: in their order).
  std::vector<std::uint32_t> node_offsets;
  std::vector<WrittenChain> node_chains;
};

// How an entry's bytes are laid out.
enum class ChainLayout {
  Blocks,    // a chain of blocks, each holding block_size - 4 bytes after its link
  OnePiece,  // one link of 0 followed by all the bytes, however long
};

class DatWriter {
 public:
  // A DAT with `block_size`-byte blocks; the dataset defaults to 1 for 1024-byte
  // blocks (portal) and 2 for 256-byte blocks (cell), else 0.
  explicit DatWriter(std::uint32_t block_size);

  // Stores `data` uncompressed.
  DatWriter& add(std::uint32_t id, common::Bytes data);
  // Stores `data` LRS-compressed, with bit 0 of the entry's flags set.
  DatWriter& add_lrs(std::uint32_t id, common::ByteSpan data);
  // Stores `stored` exactly as given, under the given flags (e.g. a hand-written
  // LRS stream with flag bit 0).
  DatWriter& add_stored(std::uint32_t id, common::Bytes stored, std::uint32_t bit_flags,
                        ChainLayout layout = ChainLayout::Blocks);
  // Sets the timestamp and version of the file added last.
  DatWriter& stamp(std::uint32_t timestamp, std::uint32_t version);
  // Makes the directory claim `size` stored bytes for the file added last, whatever
  // was stored (for entries that run past their chain or the file).
  DatWriter& declare_size(std::uint32_t size);

  DatWriter& dataset(std::uint32_t dataset);
  DatWriter& magic(std::uint32_t magic);
  // Edits the header after the writer has filled it in (block size, root offset,
  // file size), so any field can be set to any value.
  DatWriter& header(std::function<void(dat::DatHeader&)> edit);

  // Places all blocks in an order shuffled by `seed` instead of one after another.
  DatWriter& scatter(std::uint64_t seed);
  // Fills the built B-tree's nodes with at most `entries` entries (2 to 61); lower
  // values make deeper trees from fewer entries.
  DatWriter& node_fill(std::size_t entries);
  // Replaces the built B-tree with hand-stated nodes; node 0 is the root.
  DatWriter& directory(std::vector<NodeShape> nodes);

  // Writes the file. The built directory keeps, for an id added more than once, the
  // file added last (the one the reader's walk meets last).
  [[nodiscard]] std::expected<WrittenDat, common::DatError> write(
      const std::filesystem::path& path) const;

 private:
  struct File {
    dat::DatFileEntry entry;
    common::Bytes stored;
    ChainLayout layout = ChainLayout::Blocks;
  };

  std::uint32_t block_size_;
  dat::DatHeader header_;
  std::vector<std::function<void(dat::DatHeader&)>> header_edits_;
  std::vector<File> files_;
  std::optional<std::uint64_t> scatter_seed_;
  std::size_t node_fill_ = dat::MAX_ENTRIES;
  std::optional<std::vector<NodeShape>> directory_;
};

}  // namespace datgen
