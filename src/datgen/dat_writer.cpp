/*
 * Writes a DAT file from files added in memory, each with an id, stored bytes (raw, or
 * LRS-compressed with bit flag 1) and a layout; the per-file setters edit the file added last, so
 * they follow its add call. write() plans the directory from the shapes given to directory() or as
 * a B-tree over the files sorted stably by id. It gives each node and blocked file a chain from
 * one pool of slots after the header, shuffled when scatter() set a seed, and puts one-piece files
 * after the pool. Sink joins consecutive writes, and WrittenDat records where everything landed.
 */
#include "datgen/dat_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "common/file_io.hpp"

namespace datgen {
namespace {

using common::Bytes;
using common::ByteSpan;
using common::DatError;
using dat::DatFileEntry;

// A back reference keeps its distance in 12 bits (a low byte and a high nibble), so at most 4095
// bytes back; the same value masks positions into a ring of 4096 chain links.
constexpr std::size_t LRS_WINDOW = 4095;
// The length is stored as length - 2 in a nibble, 0 to 15, so matches run from 2 to 17 bytes.
constexpr std::size_t LRS_MAX_MATCH = 17;
// Hash heads for 2^15 buckets of three-byte keys.
constexpr int LRS_HASH_BITS = 15;
// Caps how many earlier positions of one hash chain are compared per position.
constexpr int LRS_MAX_PROBES = 32;

// A uniform value below `bound`, the same on every platform for one seed (the
// standard distributions are not).
std::uint64_t uniform_below(std::mt19937_64& rng, std::uint64_t bound) {
  // The largest multiple of bound that fits; draws at or above it are thrown away, so every
  // remainder below bound is equally likely. bound must not be 0. With bound 10, the maximum
  // leaves remainder 5, so the 6 highest values are redrawn.
  const std::uint64_t limit =
      std::numeric_limits<std::uint64_t>::max() - std::numeric_limits<std::uint64_t>::max() % bound;
  for (;;) {
    const std::uint64_t r = rng();
    if (r < limit) return r % bound;
  }
}

// Positional writes gathered into runs of consecutive bytes, one write per run.
class Sink {
 public:
  // The descriptor is borrowed; the last buffered run reaches the file only through an explicit
  // flush().
  explicit Sink(int fd) : fd_(fd) {}

  // The buffer to append the bytes for absolute offset `offset` to.
  Bytes& at(std::uint64_t offset) {
    // A new run starts when offset does not continue the buffered bytes or the run has reached 1
    // MiB; the caller then appends the bytes for offset onward to the returned buffer.
    if (!buffer_.empty() && (offset != start_ + buffer_.size() || buffer_.size() >= FLUSH_SIZE)) {
      flush();
    }
    // Set only for a fresh run, so appending to a continuing run keeps its start.
    if (buffer_.empty()) start_ = offset;
    return buffer_;
  }

  std::expected<void, DatError> flush() {
    // After the first failed write, later runs are dropped, and the kept error is returned by this
    // and every later flush.
    if (!error_ && !buffer_.empty()) {
      if (auto written = common::write_all_at(fd_, buffer_, start_); !written) {
        error_ = DatError::io(written.error());
      }
    }
    // Cleared even on failure, so a failed run is not retried.
    buffer_.clear();
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  static constexpr std::size_t FLUSH_SIZE = 1 << 20;
  int fd_;
  std::uint64_t start_ = 0;
  Bytes buffer_;
  std::optional<DatError> error_;
};

// A directory node on its way to the file: entry slots are added files (by index)
// or entries written as given; branches are nodes (by index) or raw offsets.
struct PlanNode {
  // Indices point into the writer's files and become the placed entry when encoded; a DatFileEntry
  // is written as given, offset included.
  std::vector<std::variant<std::size_t, DatFileEntry>> entries;
  std::vector<BranchTarget> branches;
  // Written as the node's count field; kept apart from entries.size() so a given shape can state a
  // different count.
  std::uint32_t count = 0;
};

// Evenly spaced separator positions that split `count` items into groups of at most
// `fill` items each.
std::vector<std::size_t> split_points(std::size_t count, std::size_t fill) {
  // Rounds (count + 1) / (fill + 1) up: each group plus its following separator takes at most fill
  // + 1 of the count + 1 slots. With count 10 and fill 3 there are 3 groups and separators 2 and
  // 6, leaving groups of 2, 3 and 3 items; count 0 gives one group and no separators.
  const std::size_t groups = (count + 1 + fill) / (fill + 1);
  std::vector<std::size_t> points;
  for (std::size_t j = 1; j < groups; ++j)
    points.push_back(j * (count + 1) / groups - 1);
  return points;
}

// Builds the B-tree over `order` (file indices sorted stably by id) and returns the
// root's index in `nodes`. Items are laid out in key order (leaf, separator, leaf,
// ...). For an id added more than once, only the first copy may become a separator:
// a separator's node is an ancestor of the leaf that holds the later copies, so the
// reader's pre-order walk meets the copy added last, last.
std::expected<std::size_t, DatError> build_tree(const std::vector<std::size_t>& order,
                                                const std::vector<std::uint32_t>& ids,
                                                std::size_t fill, std::vector<PlanNode>& nodes) {
  // A leaf gets only entries; an inner node gets its entries and one child around each, so
  // children is one longer than items.
  const auto make_node = [&](std::span<const std::size_t> items,
                             std::span<const std::size_t> children) {
    PlanNode n;
    for (const std::size_t item : items)
      n.entries.emplace_back(item);
    for (const std::size_t child : children)
      n.branches.push_back(NodeRef{child});
    n.count = static_cast<std::uint32_t>(items.size());
    nodes.push_back(std::move(n));
    return nodes.size() - 1;
  };
  const std::size_t n = order.size();
  // True when position at is a later copy of the id before it; at must be at least 1.
  const auto same_id = [&](std::size_t at) { return ids[order[at - 1]] == ids[order[at]]; };

  // Leaf separators for groups of about `target` items, moved off the later copies
  // of an id; nothing when that crowds a leaf beyond 61 entries.
  const auto leaf_separators = [&](std::size_t target) -> std::optional<std::vector<std::size_t>> {
    std::vector<std::size_t> separators;
    std::size_t first = 0;
    for (std::size_t s : split_points(n, target)) {
      // A leaf is never empty: the separator comes at least one item after the previous leaf's
      // start.
      s = std::max(s, first + 1);
      if (s >= n) return std::nullopt;
      // Moves the separator left to the first copy of its id, so the later copies follow it in the
      // next leaf; when that would empty the leaf, the second loop moves it right past all copies
      // instead, keeping them in this leaf.
      while (s > first + 1 && same_id(s)) {
        --s;
      }
      while (s < n && same_id(s)) {
        ++s;
      }
      // Fails when the moves run past the last item or the leaf exceeds MAX_ENTRIES, so a smaller
      // target can be tried.
      if (s >= n || s - first > dat::MAX_ENTRIES) return std::nullopt;
      separators.push_back(s);
      first = s + 1;
    }
    // The last leaf holds whatever follows the last separator.
    if (n - first > dat::MAX_ENTRIES) return std::nullopt;
    return separators;
  };
  // Moving separators off repeated ids lengthens some leaves; with full leaves that
  // needs a smaller target.
  std::optional<std::vector<std::size_t>> separators;
  // Tries fill, fill - 1, and so on down to 1, keeping the first target whose leaves all fit.
  for (std::size_t target = fill; !separators && target > 0; --target) {
    separators = leaf_separators(target);
  }
  if (!separators) {
    return std::unexpected(
        DatError::other("an id is added too often to fit the leaves of a directory"));
  }

  std::vector<std::size_t> items;
  std::vector<std::size_t> children;
  std::size_t first = 0;
  // Each group up to a separator becomes a leaf and the separator's file moves up as an item of
  // the level above; the last group runs to n.
  for (std::size_t g = 0; g <= separators->size(); ++g) {
    const std::size_t end = g < separators->size() ? (*separators)[g] : n;
    children.push_back(make_node(std::span(order).subspan(first, end - first), {}));
    if (g < separators->size()) items.push_back(order[end]);
    first = end + 1;
  }
  // Builds each upper level the same way, splitting the items of the level below with
  // split_points; a node of g items takes the g + 1 children from the same position, and its nodes
  // become the children of the next level until only the root remains.
  while (children.size() > 1) {
    std::vector<std::size_t> next_items;
    std::vector<std::size_t> next_children;
    std::size_t from = 0;
    auto points = split_points(items.size(), fill);
    points.push_back(items.size());
    for (std::size_t g = 0; g < points.size(); ++g) {
      const std::size_t end = points[g];
      next_children.push_back(make_node(std::span(items).subspan(from, end - from),
                                        std::span(children).subspan(from, end - from + 1)));
      if (end < items.size()) next_items.push_back(items[end]);
      from = end + 1;
    }
    items = std::move(next_items);
    children = std::move(next_children);
  }
  // When everything fits one leaf, that leaf is the root.
  return children.front();
}

// Whole blocks needed for a bytes in blocks of b, e.g. ceil_div(1000, 252) is 4; the result is
// narrowed to 32 bits.
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

}  // namespace

// Output is the uncompressed size as a u32, then tokens in groups of eight, each group led by a
// flag byte read from its top bit down; a set bit is a two-byte back reference, a clear bit one
// literal byte. Earlier positions are found through hash chains of three-byte prefixes.
common::Bytes lrs_compress(common::ByteSpan data) {
  const std::size_t n = data.size();
  common::Writer prefix;
  prefix.u32(static_cast<std::uint32_t>(n));
  Bytes out = prefix.take();
  // Worst case is all literals: n bytes plus a flag byte per eight tokens, after the 4-byte size.
  out.reserve(4 + n + n / 8 + 1);

  std::vector<std::int64_t> head(std::size_t{1} << LRS_HASH_BITS, -1);
  std::vector<std::int64_t> previous(LRS_WINDOW + 1, -1);
  // Multiplicative hash of the three bytes at p, keeping its top 15 bits; needs p + 2 < n.
  const auto hash = [&](std::size_t p) {
    const std::uint32_t v = data[p] | (data[p + 1] << 8) | (data[p + 2] << 16);
    return (v * 2654435761u) >> (32 - LRS_HASH_BITS);
  };
  // Puts p at the head of its chain and links the old head through previous, indexed by p mod
  // 4096. The ring is enough because a walk stops at any position more than 4095 back before
  // reading its link.
  const auto remember = [&](std::size_t p) {
    // The last two positions have no three-byte key and never start a match.
    if (p + 2 >= n) return;
    const auto h = hash(p);
    previous[p & LRS_WINDOW] = head[h];
    head[h] = static_cast<std::int64_t>(p);
  };

  std::size_t flags_at = 0;
  std::uint8_t bit = 0;
  // Opens a new flag byte every eighth token and sets this token's bit for a back reference; a
  // literal, a reference and six literals give flag 0x40.
  const auto token = [&](bool back_reference) {
    if (bit == 0) {
      flags_at = out.size();
      out.push_back(0);
      bit = 0x80;
    }
    if (back_reference) out[flags_at] |= bit;
    bit >>= 1;
  };

  std::size_t p = 0;
  while (p < n) {
    std::size_t best_length = 0;
    std::size_t best_distance = 0;
    // Only positions with three bytes left are searched, so the tail goes out as literals unless a
    // match covers it.
    if (p + 2 < n) {
      // Walks the chain from the most recent position back; only a longer match replaces the best,
      // so ties keep the nearer one.
      std::int64_t q = head[hash(p)];
      for (int probes = 0;
           q >= 0 && p - static_cast<std::size_t>(q) <= LRS_WINDOW && probes < LRS_MAX_PROBES;
           ++probes) {
        const auto from = static_cast<std::size_t>(q);
        std::size_t length = 0;
        // A match may run into the bytes it is copying, e.g. distance 1 over a run of one repeated
        // byte.
        while (length < LRS_MAX_MATCH && p + length < n &&
               data[from + length] == data[p + length]) {
          ++length;
        }
        if (length > best_length) {
          best_length = length;
          best_distance = p - from;
        }
        q = previous[from & LRS_WINDOW];
      }
    }
    // A match of one byte, or none, is written as a literal.
    if (best_length >= 2) {
      token(true);
      out.push_back(static_cast<std::uint8_t>(best_distance & 0xFF));
      // Distance 300 (0x12C) with length 5 gives bytes 0x2C and 0x13.
      out.push_back(static_cast<std::uint8_t>(((best_distance >> 8) << 4) | (best_length - 2)));
      // Every covered position joins the chains, so later matches can start inside this one.
      for (std::size_t k = 0; k < best_length; ++k)
        remember(p + k);
      p += best_length;
    } else {
      token(false);
      out.push_back(data[p]);
      remember(p);
      ++p;
    }
  }
  return out;
}

// The dataset follows the block size: 1024 gives 1, 256 gives 2, any other 0; dataset() overrides
// it.
DatWriter::DatWriter(std::uint32_t block_size) : block_size_(block_size) {
  header_.magic = dat::DAT_MAGIC;
  header_.block_size = block_size;
  header_.dataset = block_size == 1024 ? 1 : block_size == 256 ? 2 : 0;
}

DatWriter& DatWriter::add(std::uint32_t id, common::Bytes data) {
  return add_stored(id, std::move(data), 0);
}

// Stored with bit flag 1; add stores raw bytes with flag 0.
DatWriter& DatWriter::add_lrs(std::uint32_t id, common::ByteSpan data) {
  return add_stored(id, lrs_compress(data), 1);
}

DatWriter& DatWriter::add_stored(std::uint32_t id, common::Bytes stored, std::uint32_t bit_flags,
                                 ChainLayout layout) {
  File file{
      .entry = {.bit_flags = bit_flags, .id = id}, .stored = std::move(stored), .layout = layout};
  // The entry size is the stored length, for LRS data the compressed length with its 4-byte
  // prefix; declare_size can replace it afterwards.
  file.entry.size = static_cast<std::uint32_t>(file.stored.size());
  files_.push_back(std::move(file));
  return *this;
}

// Applies to the file added last and does nothing before the first add; declare_size works the
// same way.
DatWriter& DatWriter::stamp(std::uint32_t timestamp, std::uint32_t version) {
  if (!files_.empty()) {
    files_.back().entry.timestamp = timestamp;
    files_.back().entry.version = version;
  }
  return *this;
}

DatWriter& DatWriter::declare_size(std::uint32_t size) {
  if (!files_.empty()) files_.back().entry.size = size;
  return *this;
}

DatWriter& DatWriter::dataset(std::uint32_t dataset) {
  header_.dataset = dataset;
  return *this;
}

DatWriter& DatWriter::magic(std::uint32_t magic) {
  header_.magic = magic;
  return *this;
}

// Edits run in order at write time, after block size, file size and root offset are filled in, so
// they can overwrite those too.
DatWriter& DatWriter::header(std::function<void(dat::DatHeader&)> edit) {
  header_edits_.push_back(std::move(edit));
  return *this;
}

DatWriter& DatWriter::scatter(std::uint64_t seed) {
  scatter_seed_ = seed;
  return *this;
}

DatWriter& DatWriter::node_fill(std::size_t entries) {
  // Kept between 2 and MAX_ENTRIES entries per built node.
  node_fill_ = std::clamp<std::size_t>(entries, 2, dat::MAX_ENTRIES);
  return *this;
}

// Replaces the built B-tree: the first shape becomes the root and nodes name each other by index.
DatWriter& DatWriter::directory(std::vector<NodeShape> nodes) {
  directory_ = std::move(nodes);
  return *this;
}

std::expected<WrittenDat, common::DatError> DatWriter::write(
    const std::filesystem::path& path) const {
  // Each block spends 4 bytes on the link to the next, so it needs more than 4 to carry data.
  if (block_size_ <= 4) return std::unexpected(DatError::other("block size must exceed 4 bytes"));

  // The directory, as nodes that name files and other nodes by index.
  std::vector<PlanNode> nodes;
  std::optional<std::size_t> root;
  if (directory_) {
    // Files of each id in add order, so a FileRef's nth picks the nth copy added.
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_id;
    for (std::size_t i = 0; i < files_.size(); ++i)
      by_id[files_[i].entry.id].push_back(i);
    for (const NodeShape& shape : *directory_) {
      if (shape.entries.size() > dat::MAX_ENTRIES || shape.branches.size() > dat::MAX_BRANCHES) {
        return std::unexpected(DatError::other("a directory node holds at most 61 entries"));
      }
      PlanNode plan{
          .entries = {},
          .branches = shape.branches,
          .count = shape.count.value_or(static_cast<std::uint32_t>(shape.entries.size()))};
      for (const EntrySlot& slot : shape.entries) {
        if (const auto* raw = std::get_if<DatFileEntry>(&slot)) {
          plan.entries.emplace_back(*raw);
          continue;
        }
        const auto [id, nth] = std::get<FileRef>(slot);
        const auto it = by_id.find(id);
        if (it == by_id.end() || nth >= it->second.size()) {
          return std::unexpected(
              DatError::other(fmt::format("no file {:08X} number {} was added", id, nth)));
        }
        plan.entries.emplace_back(it->second[nth]);
      }
      nodes.push_back(std::move(plan));
    }
    // The first shape is the root; an empty list leaves the root offset at 0.
    if (!nodes.empty()) root = 0;
  } else if (!files_.empty()) {
    std::vector<std::size_t> order(files_.size());
    std::vector<std::uint32_t> ids(files_.size());
    for (std::size_t i = 0; i < files_.size(); ++i)
      order[i] = i, ids[i] = files_[i].entry.id;
    // Stable, so copies of one id keep their add order, which build_tree's separator rule relies
    // on.
    std::ranges::stable_sort(order, {}, [&](std::size_t i) { return ids[i]; });
    auto built = build_tree(order, ids, node_fill_, nodes);
    if (!built) return std::unexpected(std::move(built.error()));
    root = *built;
  }
  // Node references of given and built directories are checked before any block is placed.
  for (const PlanNode& plan : nodes) {
    for (const BranchTarget& branch : plan.branches) {
      const auto* ref = std::get_if<NodeRef>(&branch);
      if (ref && ref->index >= nodes.size()) {
        return std::unexpected(DatError::other(fmt::format("no directory node {}", ref->index)));
      }
    }
  }

  // Block placement: chained blocks share one pool of slots after the header,
  // optionally shuffled; one-piece chains follow the pool, each in consecutive blocks.
  const std::uint64_t bs = block_size_;
  const std::uint64_t payload = bs - 4;
  // The first whole block after the header's 80 bytes at DAT_HEADER_OFFSET.
  const std::uint64_t first_slot = ceil_div(dat::DAT_HEADER_OFFSET + 80, bs);
  std::vector<WrittenChain> node_chains(nodes.size());
  std::vector<WrittenChain> file_chains(files_.size());
  // Each node takes ceil(BTREE_NODE_SIZE / payload) blocks from the pool.
  std::uint64_t pool = nodes.size() * ceil_div(dat::BTREE_NODE_SIZE, payload);
  std::uint64_t one_piece = 0;
  for (const File& file : files_) {
    if (file.stored.empty()) continue;
    if (file.layout == ChainLayout::Blocks) {
      pool += ceil_div(file.stored.size(), payload);
    } else {
      // A one-piece file needs 4 leading bytes plus its data, rounded up to whole blocks: 600
      // bytes in 256-byte blocks take 3.
      one_piece += ceil_div(file.stored.size() + 4, bs);
    }
  }
  const std::uint64_t file_length = (first_slot + pool + one_piece) * bs;
  // Offsets in the header, entries and links are 32-bit.
  if (file_length > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(DatError::other("the DAT would exceed 4 GiB"));
  }
  std::vector<std::uint32_t> slots(pool);
  for (std::uint64_t i = 0; i < pool; ++i)
    slots[i] = static_cast<std::uint32_t>(i);
  // Fisher-Yates shuffle driven by uniform_below, so one seed gives one layout on every platform;
  // without a seed slots are used in order.
  if (scatter_seed_) {
    std::mt19937_64 rng(*scatter_seed_);
    for (std::uint64_t i = pool; i > 1; --i)
      std::swap(slots[i - 1], slots[uniform_below(rng, i)]);
  }
  std::uint64_t next_slot = 0;
  const auto take_blocks = [&](WrittenChain& chain, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) {
      chain.blocks.push_back(static_cast<std::uint32_t>((first_slot + slots[next_slot++]) * bs));
    }
  };
  // Nodes take the first slots of the pool, then files in add order; unshuffled, each chain's
  // blocks are consecutive.
  for (WrittenChain& chain : node_chains)
    take_blocks(chain, ceil_div(dat::BTREE_NODE_SIZE, payload));
  std::uint64_t next_piece = (first_slot + pool) * bs;
  std::vector<DatFileEntry> entries;
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const File& file = files_[i];
    // A file with no stored bytes gets no blocks and an entry offset of 0.
    if (file.stored.empty()) {
      // nothing to place
    } else if (file.layout == ChainLayout::Blocks) {
      take_blocks(file_chains[i], ceil_div(file.stored.size(), payload));
    } else {
      file_chains[i].blocks.push_back(static_cast<std::uint32_t>(next_piece));
      // One-piece files follow each other after the pool, each in whole blocks.
      next_piece += std::uint64_t{ceil_div(file.stored.size() + 4, bs)} * bs;
    }
    DatFileEntry entry = file.entry;
    entry.offset = file_chains[i].blocks.empty() ? 0 : file_chains[i].blocks.front();
    entries.push_back(entry);
  }

  const auto node_offset = [&](std::size_t index) { return node_chains[index].blocks.front(); };
  // Branch offsets fill MAX_BRANCHES slots (0 past those given), then the count, then six u32
  // fields per entry, zero-padded to BTREE_NODE_SIZE. Entries named by index carry the offsets
  // placed above.
  const auto encode_node = [&](const PlanNode& plan) {
    common::Writer out;
    for (std::size_t j = 0; j < dat::MAX_BRANCHES; ++j) {
      std::uint32_t offset = 0;
      if (j < plan.branches.size()) {
        const BranchTarget& branch = plan.branches[j];
        const auto* ref = std::get_if<NodeRef>(&branch);
        offset = ref ? node_offset(ref->index) : std::get<std::uint32_t>(branch);
      }
      out.u32(offset);
    }
    out.u32(plan.count);
    for (const auto& slot : plan.entries) {
      const auto* index = std::get_if<std::size_t>(&slot);
      const DatFileEntry e = index ? entries[*index] : std::get<DatFileEntry>(slot);
      for (const std::uint32_t v : {e.bit_flags, e.id, e.offset, e.size, e.timestamp, e.version}) {
        out.u32(v);
      }
    }
    Bytes bytes = out.take();
    bytes.resize(dat::BTREE_NODE_SIZE);
    return bytes;
  };

  // block_size, file_size and root_offset come from the layout; header() edits are applied after
  // them.
  dat::DatHeader header = header_;
  header.block_size = block_size_;
  header.file_size = static_cast<std::uint32_t>(file_length);
  header.root_offset = root ? node_offset(*root) : 0;
  for (const auto& edit : header_edits_)
    edit(header);

  auto opened = common::create_for_writing(path, 0644);
  if (!opened) return std::unexpected(DatError::path_error(path, opened.error()));
  const common::FileDescriptor fd = std::move(*opened);
  // Sizes the file up front; ranges never written, such as the space between header and first
  // slot, read as zeros.
  if (::ftruncate(fd.get(), static_cast<off_t>(file_length)) != 0) {
    return std::unexpected(DatError::io(common::IoError::from_errno(errno)));
  }
  Sink sink(fd.get());
  // A one-piece chain is 4 zero bytes, the data, then zeros to the block boundary: 600 bytes in
  // 256-byte blocks get 164 bytes of padding, 768 in all.
  const auto put_chain = [&](const WrittenChain& chain, ByteSpan data, ChainLayout layout) {
    if (layout == ChainLayout::OnePiece) {
      if (chain.blocks.empty()) return;
      Bytes& buffer = sink.at(chain.blocks.front());
      buffer.insert(buffer.end(), 4, 0);
      buffer.insert(buffer.end(), data.begin(), data.end());
      buffer.resize(buffer.size() + (bs - (data.size() + 4) % bs) % bs);
      return;
    }
    // Each block holds the offset of the next block (0 in the last), then up to payload bytes of
    // data; the last is zero-padded.
    for (std::size_t k = 0; k < chain.blocks.size(); ++k) {
      common::Writer link;
      link.u32(k + 1 < chain.blocks.size() ? chain.blocks[k + 1] : 0);
      const ByteSpan part =
          data.subspan(k * payload, std::min<std::size_t>(payload, data.size() - k * payload));
      Bytes& buffer = sink.at(chain.blocks[k]);
      buffer.insert(buffer.end(), link.bytes().begin(), link.bytes().end());
      buffer.insert(buffer.end(), part.begin(), part.end());
      buffer.resize(buffer.size() + (payload - part.size()));
    }
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    put_chain(node_chains[i], encode_node(nodes[i]), ChainLayout::Blocks);
  }
  for (std::size_t i = 0; i < files_.size(); ++i) {
    put_chain(file_chains[i], files_[i].stored, files_[i].layout);
  }
  // Header fields in file order: fifteen u32 values, the version string's bytes, then the minor
  // version.
  common::Writer head;
  for (const std::uint32_t v :
       {header.magic, header.block_size, header.file_size, header.dataset, header.subset,
        header.free_head, header.free_tail, header.free_count, header.root_offset, header.new_lru,
        header.old_lru, header.use_lru, header.master_map_id, header.engine_version,
        header.game_version}) {
    head.u32(v);
  }
  head.bytes(header.version_string);
  head.u32(header.version_minor);
  Bytes& buffer = sink.at(dat::DAT_HEADER_OFFSET);
  buffer.insert(buffer.end(), head.bytes().begin(), head.bytes().end());
  // Writes the last run and reports the first error of any earlier write.
  if (auto flushed = sink.flush(); !flushed) return std::unexpected(std::move(flushed.error()));

  // Node offsets in directory order, matching nodes and node_chains.
  std::vector<std::uint32_t> node_offsets;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    node_offsets.push_back(node_offset(i));
  return WrittenDat{.path = path,
                    .header = header,
                    .file_length = file_length,
                    .entries = std::move(entries),
                    .file_chains = std::move(file_chains),
                    .node_offsets = std::move(node_offsets),
                    .node_chains = std::move(node_chains)};
}

}  // namespace datgen
