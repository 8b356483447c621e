// The streaming QPK archive writer: a provisional header at `create`, each entry
// compressed and appended as it is added (only a fixed-size index record is kept),
// then the namespace table, the sorted index and the final header at `finish`.
// Entry data passes through a write buffer, so that many small entries reach the
// file in few large writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "qpk/resource_namespace.hpp"
#include "qpk/shared_types.hpp"

struct ZSTD_CCtx_s;

namespace qpk {

// Told that compressing the entry (ns, file_id) failed, and why in the library's
// words ("cannot allocate a compression context", or zstd's error name); the entry
// is then stored as is. Called on the thread that compressed.
using CompressionFailureObserver =
    std::function<void(std::string_view ns, std::uint32_t file_id, std::string_view reason)>;

// Compresses entries the way the archive stores them: one zstd frame at level 3,
// kept only when strictly shorter than the data. One context serves every entry,
// so a compressor belongs to one thread at a time.
class QpkCompressor {
 public:
  // `observer` (none by default) hears of every compression that fails.
  explicit QpkCompressor(CompressionFailureObserver observer = {});

  // The frame, borrowed from the compressor until its next call, or nullopt when
  // the data is to be stored as is. A compression failure is told to the observer,
  // naming `ns` and `file_id`, and gives nullopt.
  std::optional<ByteSpan> compress(ByteSpan data, std::string_view ns, std::uint32_t file_id);

 private:
  struct FreeContext {
    void operator()(ZSTD_CCtx_s* context) const;
  };
  std::unique_ptr<ZSTD_CCtx_s, FreeContext> context_;
  Bytes frame_;
  CompressionFailureObserver observer_;
};

// An entry as the archive stores it: its bytes and the flags that say how to turn
// them back into the entry's data.
struct StoredEntry {
  ByteSpan bytes;
  std::uint8_t flags = 0;
};

// The one rule that turns entry data into a stored entry: the zstd frame when it is
// strictly shorter than the data (QPK_FLAG_ZSTD set), else the data as is; with
// QPK_FLAG_PRUNED when `pruned`. `bytes` borrows from `data` or from `compressor`
// until its next call.
[[nodiscard]] StoredEntry make_stored_entry(QpkCompressor& compressor, ByteSpan data, bool pruned,
                                            std::string_view ns, std::uint32_t file_id);

class QpkStreamWriter {
 public:
  // Creates (or truncates) the archive and writes the provisional header. `observer`
  // hears of every entry added through `add` or `add_pruned` whose compression fails.
  [[nodiscard]] static std::expected<QpkStreamWriter, DatError> create(
      const std::filesystem::path& path, CompressionFailureObserver observer = {});

  QpkStreamWriter(QpkStreamWriter&& other) noexcept;
  QpkStreamWriter& operator=(QpkStreamWriter&& other) noexcept;
  ~QpkStreamWriter();

  // Appends one entry; a duplicate (namespace, id) pair is refused before anything
  // is written.
  [[nodiscard]] std::expected<void, DatError> add(std::string_view ns, std::uint32_t file_id,
                                                  std::uint32_t file_type, Bytes data);
  // As `add`, marking the entry as a pruned re-encoding.
  [[nodiscard]] std::expected<void, DatError> add_pruned(std::string_view ns, std::uint32_t file_id,
                                                         std::uint32_t file_type, Bytes data);
  // Appends an entry whose stored form was chosen elsewhere (a `QpkCompressor` on
  // another thread): `stored` is the frame when `flags` has QPK_FLAG_ZSTD, else the
  // data itself. Checks as `add` does.
  [[nodiscard]] std::expected<void, DatError> add_prepared(std::string_view ns,
                                                           std::uint32_t file_id,
                                                           std::uint32_t file_type,
                                                           std::uint64_t uncompressed_size,
                                                           ByteSpan stored, std::uint8_t flags);
  // Makes room in the index for `entries` entries in all, so that a caller that
  // knows how many it may add spares the index its regrowth.
  void reserve(std::size_t entries);
  // Writes the namespace table, the index and the final header; closes the file.
  [[nodiscard]] std::expected<void, DatError> finish() &&;

 private:
  // One pending index record; the namespace is an index into `namespaces_`, so a
  // record stays 32 bytes however long its label is.
  struct PendingEntry {
    std::uint64_t data_offset;
    std::uint32_t ns_index;
    std::uint32_t file_id;
    std::uint32_t file_type;
    std::uint32_t uncompressed_size;
    std::uint32_t stored_size;
    std::uint8_t flags;
  };
  static_assert(sizeof(PendingEntry) == 32);

  // An open-addressing set of (namespace index, id) keys in one flat array.
  class SeenSet {
   public:
    bool contains(std::uint64_t key) const;
    void insert(std::uint64_t key);

   private:
    std::size_t slot_of(std::uint64_t key) const;
    std::vector<std::uint64_t> slots_;  // 0 marks a free slot; keys are never 0
    std::size_t size_ = 0;
  };

  // Where an entry that passed every check will go in the index.
  struct Admitted {
    std::uint32_t ns_index;
  };

  QpkStreamWriter(common::FileDescriptor fd, std::uint64_t position);

  [[nodiscard]] std::expected<void, DatError> write_entry(std::string_view ns,
                                                          std::uint32_t file_id,
                                                          std::uint32_t file_type, Bytes data,
                                                          bool pruned);
  // Validates the namespace, refuses a duplicate or an entry the format cannot
  // describe, and marks the pair as seen.
  [[nodiscard]] std::expected<Admitted, DatError> admit(std::string_view ns, std::uint32_t file_id,
                                                        std::uint64_t uncompressed_size,
                                                        std::uint64_t stored_size);
  // Puts the stored bytes at the end of the data region and records the entry.
  [[nodiscard]] std::expected<void, DatError> commit(Admitted slot, std::uint32_t file_id,
                                                     std::uint32_t file_type,
                                                     std::uint64_t uncompressed_size,
                                                     ByteSpan stored, std::uint8_t flags);
  // Fills the set of pairs taken from the index, for the first entry that arrives
  // out of id order.
  void fill_seen();
  // Puts `bytes` at the end of the data region, through the write buffer.
  [[nodiscard]] std::expected<void, IoError> append_buffered(ByteSpan bytes);
  // Writes out what the write buffer holds.
  [[nodiscard]] std::expected<void, IoError> flush();
  // Writes all of `bytes` at the current end of the file and moves past them; the
  // write buffer must be empty.
  [[nodiscard]] std::expected<void, IoError> append(ByteSpan bytes);
  // Writes `count` records, each put into a buffer by `encode(buffer, i)`, at the end
  // of the file.
  template <class EncodeRecord>
  [[nodiscard]] std::expected<void, DatError> emit_records(std::size_t count,
                                                           EncodeRecord&& encode);
  void close_file();

  common::FileDescriptor fd_;
  // The end of what has been written or buffered: where the next bytes go.
  std::uint64_t position_ = 0;
  // Entry data not yet written; it belongs at position_ - buffer_.size().
  Bytes buffer_;
  QpkCompressor compressor_;
  std::vector<ResourceNamespace> namespaces_;
  std::map<ResourceNamespace, std::uint32_t> namespace_index_;
  std::vector<PendingEntry> pending_;
  // While every namespace's ids arrive ascending, as a conversion adds them, a pair
  // is new exactly when its id is above its namespace's last one, and no set of
  // pairs is kept. The first id that is not fills `seen_` from the index, which
  // then answers for good.
  std::vector<std::uint32_t> last_id_;  // by namespace index
  bool ascending_ = true;
  SeenSet seen_;
  // Pairs taken by an add whose write failed, so missing from the index.
  std::vector<std::uint64_t> unwritten_;
};

}  // namespace qpk
