// One opened DAT: its header, its whole directory (read once, eagerly, from the
// B-tree) and the read-only file, mapped into memory when it can be. After `open`
// it is immutable, and every read is served from the mapping or by a positioned
// read, so any number of threads may call `get_file` at once.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/file_io.hpp"
#include "common/mapped_file.hpp"
#include "dat/file_type.hpp"
#include "dat/shared_types.hpp"

namespace dat {

inline constexpr std::uint64_t DAT_HEADER_OFFSET = 0x140;
inline constexpr std::uint32_t BTREE_NODE_SIZE = 1716;
inline constexpr std::size_t MAX_BRANCHES = 62;
inline constexpr std::size_t MAX_ENTRIES = 61;

struct DatHeader {
  std::uint32_t magic = 0;
  std::uint32_t block_size = 0;
  std::uint32_t file_size = 0;
  std::uint32_t dataset = 0;
  std::uint32_t subset = 0;
  std::uint32_t free_head = 0;
  std::uint32_t free_tail = 0;
  std::uint32_t free_count = 0;
  std::uint32_t root_offset = 0;
  std::uint32_t new_lru = 0;
  std::uint32_t old_lru = 0;
  std::uint32_t use_lru = 0;
  std::uint32_t master_map_id = 0;
  std::uint32_t engine_version = 0;
  std::uint32_t game_version = 0;
  std::array<std::uint8_t, 16> version_string{};
  std::uint32_t version_minor = 0;

  DatKind kind() const { return dat_kind_from_header(magic, block_size, dataset); }
};

// One directory entry; bit 0 of `bit_flags` marks LRS-compressed data.
struct DatFileEntry {
  std::uint32_t bit_flags = 0;
  std::uint32_t id = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t version = 0;

  bool compressed() const { return (bit_flags & 1) != 0; }
  friend bool operator==(const DatFileEntry&, const DatFileEntry&) = default;
};

// Bytes of one part of a DAT, read in one call for a batch of entries whose chains
// lie close together. A read that falls wholly inside it is served from memory and
// gives what the file gives; any other read goes to the file.
class BlockWindow {
 public:
  BlockWindow(std::uint64_t start, Bytes bytes) : start_(start), bytes_(std::move(bytes)) {}

  // The `size` bytes from absolute offset `offset`, or null when they are not all here.
  const std::uint8_t* find(std::uint64_t offset, std::uint64_t size) const {
    if (offset < start_ || offset - start_ > bytes_.size() ||
        size > bytes_.size() - (offset - start_)) {
      return nullptr;
    }
    return bytes_.data() + (offset - start_);
  }

 private:
  std::uint64_t start_;
  Bytes bytes_;
};

// Bytes of a DAT's chain or file: a view of the file's mapping when they lie there
// in one piece, else a buffer of their own. Either way, when they came through the
// mapping they are the file's bytes only as long as the database's mapping has not
// faulted since (`DatDatabase::mapping_faulted`).
class DatBytes {
 public:
  DatBytes(Bytes owned, bool through_mapping)
      : owned_(std::move(owned)), through_mapping_(through_mapping) {}
  // A view of mapped bytes, which must outlive it.
  static DatBytes borrowed(ByteSpan view) {
    DatBytes bytes(Bytes{}, true);
    bytes.borrowed_ = view;
    return bytes;
  }

  ByteSpan bytes() const { return borrowed_ ? *borrowed_ : ByteSpan(owned_); }
  bool through_mapping() const { return through_mapping_; }
  // The bytes in a buffer of their own: moved out when owned, else copied.
  Bytes take() && {
    if (borrowed_) return Bytes(borrowed_->begin(), borrowed_->end());
    return std::move(owned_);
  }

 private:
  Bytes owned_;
  std::optional<ByteSpan> borrowed_;
  bool through_mapping_ = false;
};

// How an opened DAT's blocks are read: from a read-only mapping of the file where
// the file can be mapped (else as below), or by positioned reads only.
enum class DatAccess { Mapped, Positioned };

// The header of the DAT at `path`, read without walking its directory.
[[nodiscard]] std::expected<DatHeader, DatError> read_dat_header(const std::filesystem::path& path);

class DatDatabase {
 public:
  // Opens the file read-only, reads the header and walks the whole directory. The
  // file is mapped unless `access` says otherwise or it cannot be; reads past the
  // length it had when opened then fail as at the file's end.
  [[nodiscard]] static std::expected<DatDatabase, DatError> open(
      const std::filesystem::path& path, DatAccess access = DatAccess::Mapped);

  const DatHeader& header() const { return header_; }
  DatKind kind() const { return header_.kind(); }

  std::size_t entry_count() const { return entries_.size(); }
  // The directory entry of `id`, or null.
  const DatFileEntry* find(std::uint32_t id) const;
  // Every file id of the directory, ascending.
  std::vector<std::uint32_t> sorted_ids() const;
  // Every directory entry, by ascending id.
  std::span<const DatFileEntry> entries() const { return entries_; }

  // Exactly `length` bytes gathered along the block chain that starts at `offset`;
  // what `window` holds is taken from it.
  [[nodiscard]] std::expected<Bytes, DatError> read_file_data(
      std::uint32_t offset, std::uint32_t length, const BlockWindow* window = nullptr) const;
  // The bytes of file `id`, expanded when stored LRS-compressed.
  [[nodiscard]] std::expected<Bytes, DatError> get_file(std::uint32_t id,
                                                        const BlockWindow* window = nullptr) const;
  // The same for an entry of this directory, without looking it up.
  [[nodiscard]] std::expected<Bytes, DatError> get_file(const DatFileEntry& entry,
                                                        const BlockWindow* window = nullptr) const;

  // The stored bytes of the chain at `offset`, as `read_file_data` gives them, but
  // only viewed where they lie in one piece in the mapping.
  [[nodiscard]] std::expected<DatBytes, DatError> read_chain(
      std::uint32_t offset, std::uint32_t length, const BlockWindow* window = nullptr) const;
  // The bytes of `entry` as `get_file` gives them, viewed in the mapping where they
  // can be. The caller checks `mapping_faulted` once done with them.
  [[nodiscard]] std::expected<DatBytes, DatError> get_file_bytes(
      const DatFileEntry& entry, const BlockWindow* window = nullptr) const;

  // Whether reads come from a mapping of the file.
  bool mapped() const { return mapping_.has_value(); }
  // Whether the mapping met a page missing since the file was opened: the file was
  // cut short under the program. Bytes read through the mapping may then be zeros
  // where the file ended, so they are read again: from then on every read is a
  // positioned read, and a part that is gone fails as at the file's end.
  bool mapping_faulted() const { return mapping_ && mapping_->faulted(); }

  // A window over the part of the file that holds the chains of `entries`, read in
  // one call, when their blocks seem to lie together: the part is at most
  // MAX_WINDOW_BYTES long and not much longer than the chains need. Nothing when they
  // are spread out or the read fails; the reads then go to the file one by one.
  std::optional<BlockWindow> read_window(std::span<const DatFileEntry> entries) const;
  static constexpr std::uint64_t MAX_WINDOW_BYTES = 1024 * 1024;

 private:
  DatDatabase() = default;
  // Walks the directory B-tree from the header's root offset into `entries_`.
  [[nodiscard]] std::expected<void, DatError> read_directory();
  // The mapped bytes when reads are to come from them: a mapping that has not
  // faulted. Null otherwise.
  const common::MappedFile* live_mapping() const {
    return mapping_ && !mapping_->faulted() ? &*mapping_ : nullptr;
  }
  // `read_file_data` from `mapping` when given, else from the file.
  [[nodiscard]] std::expected<Bytes, DatError> gather(std::uint32_t offset, std::uint32_t length,
                                                      const BlockWindow* window,
                                                      const common::MappedFile* mapping) const;

  // Blocks read in one call when a chain runs on through consecutive blocks (two
  // pieces each, well within the system's limit of 1024 per call).
  static constexpr std::size_t MAX_RUN_BLOCKS = 256;
  // The links of the blocks a run read, in chain order; empty when it read nothing.
  struct RunLinks {
    std::array<std::array<std::uint8_t, 4>, MAX_RUN_BLOCKS> raw{};
    std::size_t count = 0;

    std::size_t size() const { return count; }
    bool empty() const { return count == 0; }
    std::uint32_t operator[](std::size_t i) const { return Reader(raw[i]).u32(); }
  };
  // Reads the blocks from `at` on as if they were consecutive, each one's payload into
  // `out` in turn, up to the block that would hold the last of `remaining` bytes or
  // MAX_RUN_BLOCKS; nothing when that would pass the file's end or the read fails.
  RunLinks read_run(std::uint32_t at, std::span<std::uint8_t> out, std::uint32_t remaining,
                    const BlockWindow* window, const common::MappedFile* mapping) const;
  // Keeps what the last chain step said about the layout, for the next chain's start;
  // `layout_contiguous` is what the caller last saw or said.
  void note_layout(bool went_on_adjacent, bool& layout_contiguous) const;

  common::FileDescriptor fd_;
  std::uint64_t file_length_ = 0;
  // The first `file_length_` bytes of the file, when it could be mapped.
  std::optional<common::MappedFile> mapping_;
  // Whether chains were last seen to run on through consecutive blocks. Only how the
  // blocks are read follows from it, never what is read, so a race between workers
  // changes nothing but the count of reads.
  std::unique_ptr<std::atomic<bool>> contiguous_layout_ =
      std::make_unique<std::atomic<bool>>(false);
  DatHeader header_;
  // By ascending id, one entry per id: 24 bytes an entry, looked up by binary search.
  std::vector<DatFileEntry> entries_;
};

}  // namespace dat
