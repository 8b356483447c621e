#include "dat/database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <optional>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "dat/lrs.hpp"

namespace dat {
namespace {

using common::read_all_at;

// A read of two consecutive pieces that stopped early: how many bytes arrived
// before `error`.
struct PartialRead {
  std::size_t done;
  IoError error;
};

// Fills `head` and then `tail` from the consecutive bytes at absolute offset
// `offset`, in one positioned read when the file allows; short reads are continued
// and interrupted ones retried, as in the one-piece read.
std::expected<void, PartialRead> read_pieces_at(int fd, std::span<std::uint8_t> head,
                                                std::span<std::uint8_t> tail,
                                                std::uint64_t offset) {
  const std::size_t total = head.size() + tail.size();
  std::size_t done = 0;
  while (done < total) {
    std::array<iovec, 2> pieces{};
    int count = 0;
    if (done < head.size()) {
      pieces[count++] = {head.data() + done, head.size() - done};
    }
    const std::size_t tail_done = done > head.size() ? done - head.size() : 0;
    if (tail_done < tail.size()) {
      pieces[count++] = {tail.data() + tail_done, tail.size() - tail_done};
    }
    const ssize_t got = ::preadv(fd, pieces.data(), count, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PartialRead{done, IoError::from_errno(errno)});
    }
    if (got == 0) return std::unexpected(PartialRead{done, IoError::unexpected_eof()});
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Where the reads of one chain take their bytes: the file's mapping when there is
// one, else a window when it holds them all, else the file. The mapping ends where
// the file ended when it was opened, and a read past that end fails there as a
// positioned read fails at the file's end.
struct ByteSource {
  const common::MappedFile* mapping;
  const BlockWindow* window;
  int fd;

  // The bytes held in memory from `offset` on, when the source is the mapping.
  std::optional<ByteSpan> mapped_from(std::uint64_t offset) const {
    if (!mapping) return std::nullopt;
    const ByteSpan file = mapping->bytes();
    return offset < file.size() ? file.subspan(static_cast<std::size_t>(offset)) : ByteSpan{};
  }
  const std::uint8_t* in_window(std::uint64_t offset, std::uint64_t size) const {
    return window ? window->find(offset, size) : nullptr;
  }
};

// `read_pieces_at` and `read_all_at`, served from the source's memory where it holds
// the bytes.
std::expected<void, PartialRead> read_pieces(const ByteSource& source, std::span<std::uint8_t> head,
                                             std::span<std::uint8_t> tail, std::uint64_t offset) {
  const std::size_t total = head.size() + tail.size();
  const std::uint8_t* held = source.in_window(offset, total);
  if (const auto mapped = source.mapped_from(offset)) {
    if (mapped->size() < total) {
      return std::unexpected(PartialRead{mapped->size(), IoError::unexpected_eof()});
    }
    held = mapped->data();
  }
  if (held) {
    std::copy_n(held, head.size(), head.data());
    std::copy_n(held + head.size(), tail.size(), tail.data());
    return {};
  }
  return read_pieces_at(source.fd, head, tail, offset);
}

std::expected<void, IoError> read_all(const ByteSource& source, std::span<std::uint8_t> out,
                                      std::uint64_t offset) {
  const std::uint8_t* held = source.in_window(offset, out.size());
  if (const auto mapped = source.mapped_from(offset)) {
    if (mapped->size() < out.size()) return std::unexpected(IoError::unexpected_eof());
    held = mapped->data();
  }
  if (held) {
    std::copy_n(held, out.size(), out.data());
    return {};
  }
  return read_all_at(source.fd, out, offset);
}

// Reads the header one field at a time straight from the file; the first field
// that cannot be read is named in the error.
class HeaderReader {
 public:
  explicit HeaderReader(int fd) : fd_(fd) {}

  std::uint32_t u32(std::string_view field) {
    std::array<std::uint8_t, 4> raw{};
    read(field, raw);
    Reader in(raw);
    return in.u32();
  }
  std::array<std::uint8_t, 16> bytes16(std::string_view field) {
    std::array<std::uint8_t, 16> raw{};
    read(field, raw);
    return raw;
  }
  std::expected<DatHeader, DatError> result(DatHeader header) const {
    if (error_) return std::unexpected(DatError::bin_read(*error_));
    return header;
  }

 private:
  void read(std::string_view field, std::span<std::uint8_t> out) {
    if (error_) return;
    if (auto done = read_all_at(fd_, out, position_); !done) {
      error_ = BinError::io(done.error(), position_);
      error_->contexts.push_back(fmt::format("While parsing field '{}' in DatHeader", field));
      return;
    }
    position_ += out.size();
  }

  int fd_;
  std::uint64_t position_ = DAT_HEADER_OFFSET;
  std::optional<BinError> error_;
};

std::expected<DatHeader, DatError> read_header(int fd) {
  HeaderReader in(fd);
  DatHeader header{
      .magic = in.u32("magic"),
      .block_size = in.u32("block_size"),
      .file_size = in.u32("file_size"),
      .dataset = in.u32("dataset"),
      .subset = in.u32("subset"),
      .free_head = in.u32("free_head"),
      .free_tail = in.u32("free_tail"),
      .free_count = in.u32("free_count"),
      .root_offset = in.u32("root_offset"),
      .new_lru = in.u32("new_lru"),
      .old_lru = in.u32("old_lru"),
      .use_lru = in.u32("use_lru"),
      .master_map_id = in.u32("master_map_id"),
      .engine_version = in.u32("engine_version"),
      .game_version = in.u32("game_version"),
      .version_string = in.bytes16("version_string"),
      .version_minor = in.u32("version_minor"),
  };
  return in.result(header);
}

DatFileEntry read_entry(Reader& in) {
  auto record = in.record("DatFileEntry");
  return {.bit_flags = record.u32("bit_flags"),
          .id = record.u32("id"),
          .offset = record.u32("offset"),
          .size = record.u32("size"),
          .timestamp = record.u32("timestamp"),
          .version = record.u32("version")};
}

struct DirectoryNode {
  std::array<std::uint32_t, MAX_BRANCHES> branches{};
  std::vector<DatFileEntry> entries;
};

// A node is 62 branch offsets, an entry count and 61 entry slots. A count above 61
// runs past the node's bytes while decoding entry 62.
std::expected<DirectoryNode, BinError> read_node(ByteSpan bytes) {
  Reader in(bytes);
  DirectoryNode node;
  for (auto& branch : node.branches)
    branch = in.u32();
  const std::uint32_t count = in.u32();
  node.entries = read_list<DatFileEntry>(in, count, 24, read_entry);
  return in.result(std::move(node));
}

// A well-formed directory is a B-tree a handful of levels deep; a path longer than
// this can only come from a corrupt file.
constexpr std::size_t MAX_DIRECTORY_DEPTH = 64;

}  // namespace

std::expected<DatDatabase, DatError> DatDatabase::open(const std::filesystem::path& path,
                                                       DatAccess access) {
  DatDatabase db;
  auto fd = common::open_for_reading(path);
  if (!fd) return std::unexpected(DatError::path_error(path, fd.error()));
  db.fd_ = std::move(*fd);
  const auto length = common::file_size(db.fd_.get());
  if (!length) return std::unexpected(DatError::io(length.error()));
  db.file_length_ = *length;
  // A file that cannot be mapped is read by positioned reads, as well as the mapping
  // would be read. No access pattern is advised: MADV_RANDOM changed nothing on a
  // cached file and made a file read from disk slower, one page a fault, where the
  // kernel's own read-around brings the blocks that lie together.
  if (access == DatAccess::Mapped) {
    if (auto mapping = common::MappedFile::map(db.fd_.get(), db.file_length_)) {
      db.mapping_ = std::move(*mapping);
    }
  }

  auto header = read_header(db.fd_.get());
  if (!header) return std::unexpected(std::move(header.error()));
  db.header_ = *header;
  if (auto walked = db.read_directory(); !walked) return std::unexpected(std::move(walked.error()));
  return db;
}

std::expected<DatHeader, DatError> read_dat_header(const std::filesystem::path& path) {
  const auto fd = common::open_for_reading(path);
  if (!fd) return std::unexpected(DatError::path_error(path, fd.error()));
  return read_header(fd->get());
}

const DatFileEntry* DatDatabase::find(std::uint32_t id) const {
  const auto it = std::ranges::lower_bound(entries_, id, {}, &DatFileEntry::id);
  return it == entries_.end() || it->id != id ? nullptr : &*it;
}

std::vector<std::uint32_t> DatDatabase::sorted_ids() const {
  std::vector<std::uint32_t> ids;
  ids.reserve(entries_.size());
  for (const DatFileEntry& entry : entries_)
    ids.push_back(entry.id);
  return ids;
}

std::expected<Bytes, DatError> DatDatabase::read_file_data(std::uint32_t offset,
                                                           std::uint32_t length,
                                                           const BlockWindow* window) const {
  const common::MappedFile* mapping = live_mapping();
  auto bytes = gather(offset, length, window, mapping);
  // A page of the mapping went missing, perhaps under this read: read it again from
  // the file as it is now.
  if (mapping && mapping->faulted()) return gather(offset, length, window, nullptr);
  return bytes;
}

std::expected<DatBytes, DatError> DatDatabase::read_chain(std::uint32_t offset,
                                                          std::uint32_t length,
                                                          const BlockWindow* window) const {
  const common::MappedFile* mapping = live_mapping();
  const std::uint32_t block_size = header_.block_size;
  const std::uint32_t block_payload = block_size > 4 ? block_size - 4 : 0;
  const std::uint32_t payload_at = offset + 4;
  // The chain's bytes lie in one piece after its first link when they fit in the
  // first block, or when that block is the chain's last and holds them all. Anything
  // else, errors included, is the gathering read's to decide.
  if (mapping && length > 0 && payload_at > offset &&
      std::uint64_t{payload_at} + length <= file_length_) {
    const ByteSpan file = mapping->bytes();
    if (length <= block_payload || Reader(file.subspan(offset, 4)).u32() == 0) {
      return DatBytes::borrowed(file.subspan(payload_at, length));
    }
  }
  auto gathered = read_file_data(offset, length, window);
  if (!gathered) return std::unexpected(std::move(gathered.error()));
  return DatBytes(std::move(*gathered), false);
}

std::expected<Bytes, DatError> DatDatabase::gather(std::uint32_t offset, std::uint32_t length,
                                                   const BlockWindow* window,
                                                   const common::MappedFile* mapping) const {
  if (length == 0) return Bytes{};
  const ByteSource source{.mapping = mapping, .window = window, .fd = fd_.get()};
  // The blocks of a well-formed chain are distinct parts of the file, so it never
  // holds more bytes than the file; a longer length is corrupt and would end at the
  // file's end anyway. Refusing it here avoids allocating up to 4 GiB for nothing.
  if (length > file_length_) return std::unexpected(DatError::io(IoError::unexpected_eof()));

  Bytes out(length);
  std::size_t filled = 0;
  std::uint32_t remaining = length;
  std::uint32_t current = offset;
  std::uint64_t blocks = 0;
  const std::uint32_t block_size = header_.block_size;
  const std::uint32_t block_payload = block_size > 4 ? block_size - 4 : 0;
  // Where the chain went on from its previous block; a chain that went on to the
  // very next block is taken to run on through consecutive blocks.
  std::optional<bool> went_on_adjacent;
  bool layout_contiguous = contiguous_layout_->load(std::memory_order_relaxed);

  // What the link `next` of the block at `current` means, once the block's bytes
  // for this chain are in `out`: the chain's end (its bytes, or an error), or
  // nothing when it goes on at `next`. A payload that could not be read
  // (`payload_error`) only matters once the link says it is needed.
  const auto follow =
      [&](std::uint32_t next,
          std::optional<IoError> payload_error) -> std::optional<std::expected<Bytes, DatError>> {
    // Offsets are 32-bit values; the payload offset wraps like them.
    const std::uint32_t payload_at = current + 4;
    const std::uint32_t chunk = std::min(remaining, block_payload);
    if (next == 0) {
      // The last block of a chain holds the rest in one piece, whatever the block size.
      if (payload_error) return std::unexpected(DatError::io(std::move(*payload_error)));
      if (chunk < remaining) {
        if (auto done = read_all(source, std::span(out).subspan(filled + chunk),
                                 std::uint64_t{payload_at} + chunk);
            !done) {
          return std::unexpected(DatError::io(done.error()));
        }
      }
      return std::move(out);
    }
    if (block_size <= 4) {
      return std::unexpected(DatError::corruption(fmt::format(
          "block size {} leaves no room for data after the block link (chain at offset 0x{:08X})",
          block_size, offset)));
    }
    // A well-formed chain visits each of its blocks once and they all fit in the
    // file; more blocks than that means the links run in a circle.
    if (++blocks > file_length_ / block_size + 1) {
      return std::unexpected(DatError::corruption(fmt::format(
          "block chain at offset 0x{:08X} runs through more blocks than the file holds", offset)));
    }
    if (payload_error) return std::unexpected(DatError::io(std::move(*payload_error)));
    filled += chunk;
    remaining -= chunk;
    if (remaining == 0) return std::move(out);
    went_on_adjacent = std::uint64_t{next} == std::uint64_t{current} + block_size;
    note_layout(*went_on_adjacent, layout_contiguous);
    current = next;
    return std::nullopt;
  };

  for (;;) {
    // A chain that runs on: as many of its blocks as the rest needs, in one read.
    // The blocks are taken as read for as long as each one's link names the next;
    // anything else (a jump, a read that fails or stops short) leaves the rest to the
    // block-by-block path below, which reads them again and meets any error there.
    const bool expect_run = went_on_adjacent ? *went_on_adjacent : layout_contiguous;
    if (expect_run && remaining > block_payload && block_payload > 0) {
      const auto run =
          read_run(current, std::span(out).subspan(filled), remaining, window, mapping);
      for (std::size_t j = 0; j < run.size(); ++j) {
        if (auto end = follow(run[j], std::nullopt)) return std::move(*end);
        if (!*went_on_adjacent) break;
      }
      if (!run.empty()) continue;
    }

    // The link and the bytes this block holds when it is not the last are read
    // together; the link then decides what they mean.
    const std::uint32_t payload_at = current + 4;
    const auto payload = std::span(out).subspan(filled, std::min(remaining, block_payload));
    std::array<std::uint8_t, 4> link{};
    std::optional<IoError> payload_error;
    if (payload_at > current) {
      if (auto done = read_pieces(source, link, payload, current); !done) {
        if (done.error().done < link.size()) {
          return std::unexpected(DatError::io(std::move(done.error().error)));
        }
        payload_error = std::move(done.error().error);
      }
    } else {
      if (auto done = read_all(source, link, current); !done) {
        return std::unexpected(DatError::io(done.error()));
      }
      if (auto done = read_all(source, payload, payload_at); !done) {
        payload_error = std::move(done.error());
      }
    }
    Reader link_reader(link);
    if (auto end = follow(link_reader.u32(), std::move(payload_error))) return std::move(*end);
  }
}

DatDatabase::RunLinks DatDatabase::read_run(std::uint32_t at, std::span<std::uint8_t> out,
                                            std::uint32_t remaining, const BlockWindow* window,
                                            const common::MappedFile* mapping) const {
  const std::uint32_t block_size = header_.block_size;
  const std::uint32_t block_payload = block_size - 4;
  // The run's blocks and the bytes each holds, up to the one that would hold the last.
  std::size_t count = 0;
  std::uint64_t end = at;
  std::array<iovec, 2 * MAX_RUN_BLOCKS> pieces{};
  RunLinks links;
  for (std::uint32_t left = remaining; left > 0 && count < MAX_RUN_BLOCKS; ++count) {
    const std::uint32_t chunk = std::min(left, block_payload);
    pieces[2 * count] = {links.raw[count].data(), 4};
    pieces[2 * count + 1] = {out.data() + (remaining - left), chunk};
    end = std::uint64_t{at} + std::uint64_t{count} * block_size + 4 + chunk;
    left -= chunk;
  }
  // Within the file, and below 4 GiB, where a link can still name every block.
  if (end > file_length_ || end > (std::uint64_t{1} << 32)) return {};
  const auto total = static_cast<std::size_t>(end - at);
  const std::uint8_t* held = window ? window->find(at, total) : nullptr;
  if (mapping) held = mapping->bytes().data() + at;
  if (held) {
    for (std::size_t k = 0; k < 2 * count; ++k) {
      std::copy_n(held, pieces[k].iov_len, static_cast<std::uint8_t*>(pieces[k].iov_base));
      held += pieces[k].iov_len;
    }
    links.count = count;
    return links;
  }
  const ssize_t got =
      ::preadv(fd_.get(), pieces.data(), static_cast<int>(2 * count), static_cast<off_t>(at));
  if (got < 0 || static_cast<std::size_t>(got) != total) return {};
  links.count = count;
  return links;
}

std::optional<BlockWindow> DatDatabase::read_window(std::span<const DatFileEntry> entries) const {
  const std::uint64_t block_size = header_.block_size;
  if (block_size <= 4 || mapping_) return std::nullopt;
  // Where each chain would end if its blocks followed one another, and how many
  // bytes that takes.
  std::uint64_t start = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = 0;
  std::uint64_t needed = 0;
  for (const DatFileEntry& entry : entries) {
    if (entry.size == 0) continue;
    const std::uint64_t blocks = (std::uint64_t{entry.size} + block_size - 5) / (block_size - 4);
    const std::uint64_t span = blocks * block_size;
    start = std::min<std::uint64_t>(start, entry.offset);
    end = std::max(end, entry.offset + span);
    needed += span;
  }
  end = std::min(end, file_length_);
  // Spread out, the window would mostly hold bytes no chain asks for.
  if (start >= end || end - start > MAX_WINDOW_BYTES || end - start > 2 * needed) {
    return std::nullopt;
  }
  auto bytes = common::read_exact_at(fd_.get(), start, static_cast<std::size_t>(end - start));
  if (!bytes) return std::nullopt;
  return BlockWindow(start, std::move(*bytes));
}

void DatDatabase::note_layout(bool went_on_adjacent, bool& layout_contiguous) const {
  // Written only when it changes, so that workers reading it do not contend.
  if (went_on_adjacent != layout_contiguous) {
    contiguous_layout_->store(went_on_adjacent, std::memory_order_relaxed);
    layout_contiguous = went_on_adjacent;
  }
}

std::expected<Bytes, DatError> DatDatabase::get_file(std::uint32_t id,
                                                     const BlockWindow* window) const {
  const DatFileEntry* entry = find(id);
  if (!entry) return std::unexpected(DatError::not_found(id));
  return get_file(*entry, window);
}

std::expected<Bytes, DatError> DatDatabase::get_file(const DatFileEntry& entry,
                                                     const BlockWindow* window) const {
  auto bytes = get_file_bytes(entry, window);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  const bool through_mapping = bytes->through_mapping();
  Bytes owned = std::move(*bytes).take();
  if (through_mapping && mapping_faulted()) return get_file(entry, window);
  return owned;
}

std::expected<DatBytes, DatError> DatDatabase::get_file_bytes(const DatFileEntry& entry,
                                                              const BlockWindow* window) const {
  auto stored = read_chain(entry.offset, entry.size, window);
  if (!stored || !entry.compressed()) return stored;
  DatBytes expanded(decompress_lrs(stored->bytes()), false);
  // Expanded from a view that may have met a missing page: read again, by then from
  // the file.
  if (stored->through_mapping() && mapping_faulted()) return get_file_bytes(entry, window);
  return expanded;
}

std::expected<void, DatError> DatDatabase::read_directory() {
  struct Pending {
    std::uint32_t offset;
    std::size_t depth;
  };
  // Walked with an explicit stack in the same pre-order as the recursive rule: a
  // node's own entries, then its subtrees from the first branch to the last. Every
  // node is read at most once; a node met again (a branch back to an ancestor, or a
  // subtree shared by two parents) is corrupt and would otherwise make the walk
  // endless or exponential.
  std::vector<Pending> stack;
  std::unordered_set<std::uint32_t> visited;
  if (header_.root_offset != 0) stack.push_back({header_.root_offset, 1});
  while (!stack.empty()) {
    const Pending at = stack.back();
    stack.pop_back();
    if (!visited.insert(at.offset).second) {
      return std::unexpected(DatError::corruption(
          fmt::format("directory node at offset 0x{:08X} is reached more than once", at.offset)));
    }
    if (at.depth > MAX_DIRECTORY_DEPTH) {
      return std::unexpected(DatError::corruption(
          fmt::format("directory is deeper than {} levels at node offset 0x{:08X}",
                      MAX_DIRECTORY_DEPTH, at.offset)));
    }
    auto bytes = read_file_data(at.offset, BTREE_NODE_SIZE);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // Every node of a well-formed tree has 1716 bytes of its own in the file. Nodes
    // that overlap could otherwise turn each byte of a small file into a node of 61
    // entries. Counted once the node has been read, so that a file that ends inside a
    // node fails as a read that runs past the end.
    if (visited.size() > file_length_ / BTREE_NODE_SIZE) {
      return std::unexpected(DatError::corruption(
          fmt::format("directory has more nodes than the file has room for (node at offset "
                      "0x{:08X})",
                      at.offset)));
    }
    auto node = read_node(*bytes);
    if (!node) return std::unexpected(DatError::bin_read(std::move(node.error())));

    entries_.insert(entries_.end(), node->entries.begin(), node->entries.end());
    if (node->branches[0] == 0) continue;
    const std::size_t children = std::min(node->entries.size() + 1, MAX_BRANCHES);
    for (std::size_t j = children; j-- > 0;) {
      if (node->branches[j] != 0) stack.push_back({node->branches[j], at.depth + 1});
    }
  }

  // Sorted by id with the walk order kept among equal ids, so that the entry met
  // last in the walk is the one that stays.
  std::ranges::stable_sort(entries_, {}, &DatFileEntry::id);
  auto kept = entries_.begin();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const auto next = std::next(it);
    if (next == entries_.end() || next->id != it->id) *kept++ = *it;
  }
  // The spare capacity is left alone: never written, it takes no memory, while
  // shrinking would copy the whole directory once more.
  entries_.erase(kept, entries_.end());
  return {};
}

}  // namespace dat
