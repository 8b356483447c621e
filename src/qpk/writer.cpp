#include "qpk/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <zstd.h>

#include "qpk/format.hpp"

namespace qpk {
namespace {

// The table and the index are assembled in memory and written in chunks of about
// this size, each chunk ending on a record boundary.
constexpr std::size_t EMIT_CHUNK = 64 * 1024;
// Entry data is gathered into writes of about this size; an entry at least this
// large is written on its own.
constexpr std::size_t WRITE_BUFFER = 1024 * 1024;

// The set key of a (namespace index, id) pair, offset by one so that no key is 0,
// the set's free-slot mark.
std::uint64_t pair_key(std::uint32_t ns_index, std::uint32_t file_id) {
  return (static_cast<std::uint64_t>(ns_index) + 1) << 32 | file_id;
}

// Writes all of `bytes` at `offset` and moves `offset` past whatever reached the
// file, even on failure.
std::expected<void, IoError> write_advancing(int fd, ByteSpan bytes, std::uint64_t& offset) {
  std::uint64_t written = 0;
  auto result = common::write_all_at(fd, bytes, offset, &written);
  offset += written;
  return result;
}

Bytes encode_header(const QpkHeader& header) {
  Writer out;
  write_qpk_header(out, header);
  return out.take();
}

}  // namespace

void QpkCompressor::FreeContext::operator()(ZSTD_CCtx_s* context) const {
  ZSTD_freeCCtx(context);
}

QpkCompressor::QpkCompressor(CompressionFailureObserver observer)
    : context_(ZSTD_createCCtx()), observer_(std::move(observer)) {}

std::optional<ByteSpan> QpkCompressor::compress(ByteSpan data, std::string_view ns,
                                                std::uint32_t file_id) {
  const auto warn = [&](std::string_view error) {
    if (observer_) observer_(ns, file_id, error);
  };
  if (!context_) {
    warn("cannot allocate a compression context");
    return std::nullopt;
  }
  const std::size_t bound = ZSTD_compressBound(data.size());
  if (ZSTD_isError(bound)) {
    warn(ZSTD_getErrorName(bound));
    return std::nullopt;
  }
  // The buffer only grows, so after the largest entry so far compression
  // allocates nothing.
  if (frame_.size() < bound) frame_.resize(bound);
  const std::size_t size = ZSTD_compressCCtx(context_.get(), frame_.data(), frame_.size(),
                                             data.data(), data.size(), QPK_ZSTD_LEVEL);
  if (ZSTD_isError(size)) {
    warn(ZSTD_getErrorName(size));
    return std::nullopt;
  }
  if (size >= data.size()) return std::nullopt;
  return ByteSpan(frame_.data(), size);
}

bool QpkStreamWriter::SeenSet::contains(std::uint64_t key) const {
  return !slots_.empty() && slots_[slot_of(key)] == key;
}

void QpkStreamWriter::SeenSet::insert(std::uint64_t key) {
  assert(key != 0);
  // Kept at most half full, so probes stay short.
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<std::uint64_t> old = std::exchange(slots_, {});
    slots_.assign(std::max<std::size_t>(64, 2 * old.size()), 0);
    for (const std::uint64_t k : old) {
      if (k != 0) slots_[slot_of(k)] = k;
    }
  }
  std::uint64_t& slot = slots_[slot_of(key)];
  if (slot == 0) {
    slot = key;
    ++size_;
  }
}

// The slot holding `key`, or the free slot where it would go.
std::size_t QpkStreamWriter::SeenSet::slot_of(std::uint64_t key) const {
  const std::size_t mask = slots_.size() - 1;
  // Fibonacci hashing spreads the dense ids of one namespace over the table.
  std::size_t slot = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & mask;
  while (slots_[slot] != 0 && slots_[slot] != key)
    slot = (slot + 1) & mask;
  return slot;
}

StoredEntry make_stored_entry(QpkCompressor& compressor, ByteSpan data, bool pruned,
                              std::string_view ns, std::uint32_t file_id) {
  const std::uint8_t pruned_flag = pruned ? QPK_FLAG_PRUNED : 0;
  if (const auto frame = compressor.compress(data, ns, file_id)) {
    return {.bytes = *frame, .flags = static_cast<std::uint8_t>(pruned_flag | QPK_FLAG_ZSTD)};
  }
  return {.bytes = data, .flags = pruned_flag};
}

QpkStreamWriter::QpkStreamWriter(common::FileDescriptor fd, std::uint64_t position)
    : fd_(std::move(fd)), position_(position) {}

QpkStreamWriter::QpkStreamWriter(QpkStreamWriter&& other) noexcept
    : fd_(std::move(other.fd_)),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      compressor_(std::move(other.compressor_)),
      namespaces_(std::move(other.namespaces_)),
      namespace_index_(std::move(other.namespace_index_)),
      pending_(std::move(other.pending_)),
      last_id_(std::move(other.last_id_)),
      ascending_(other.ascending_),
      seen_(std::move(other.seen_)),
      unwritten_(std::move(other.unwritten_)) {}

QpkStreamWriter& QpkStreamWriter::operator=(QpkStreamWriter&& other) noexcept {
  if (this != &other) {
    close_file();
    fd_ = std::move(other.fd_);
    position_ = other.position_;
    buffer_ = std::move(other.buffer_);
    compressor_ = std::move(other.compressor_);
    namespaces_ = std::move(other.namespaces_);
    namespace_index_ = std::move(other.namespace_index_);
    pending_ = std::move(other.pending_);
    last_id_ = std::move(other.last_id_);
    ascending_ = other.ascending_;
    seen_ = std::move(other.seen_);
    unwritten_ = std::move(other.unwritten_);
  }
  return *this;
}

// A writer dropped before `finish` leaves the provisional header in place, and
// the data of every entry added, as far as it can be written.
QpkStreamWriter::~QpkStreamWriter() {
  close_file();
}

void QpkStreamWriter::close_file() {
  if (fd_.is_open()) {
    (void)flush();
    (void)fd_.close();
  }
}

void QpkStreamWriter::reserve(std::size_t entries) {
  pending_.reserve(entries);
}

std::expected<QpkStreamWriter, DatError> QpkStreamWriter::create(
    const std::filesystem::path& path, CompressionFailureObserver observer) {
  auto fd = common::create_for_writing(path, 0666);
  if (!fd) return std::unexpected(DatError::io(fd.error()));
  QpkStreamWriter writer(std::move(*fd), 0);
  writer.compressor_ = QpkCompressor(std::move(observer));
  const Bytes header = encode_header(QpkHeader{});
  if (auto written = writer.append(header); !written) {
    return std::unexpected(DatError::bin_read(BinError::io(written.error(), 0)));
  }
  return writer;
}

std::expected<void, DatError> QpkStreamWriter::add(std::string_view ns, std::uint32_t file_id,
                                                   std::uint32_t file_type, Bytes data) {
  return write_entry(ns, file_id, file_type, std::move(data), false);
}

std::expected<void, DatError> QpkStreamWriter::add_pruned(std::string_view ns,
                                                          std::uint32_t file_id,
                                                          std::uint32_t file_type, Bytes data) {
  return write_entry(ns, file_id, file_type, std::move(data), true);
}

std::expected<void, DatError> QpkStreamWriter::add_prepared(std::string_view ns,
                                                            std::uint32_t file_id,
                                                            std::uint32_t file_type,
                                                            std::uint64_t uncompressed_size,
                                                            ByteSpan stored, std::uint8_t flags) {
  assert((flags & ~QPK_KNOWN_FLAGS) == 0);
  assert((flags & QPK_FLAG_ZSTD) != 0 || stored.size() == uncompressed_size);
  auto slot = admit(ns, file_id, uncompressed_size, stored.size());
  if (!slot) return std::unexpected(std::move(slot.error()));
  return commit(*slot, file_id, file_type, uncompressed_size, stored, flags);
}

std::expected<void, DatError> QpkStreamWriter::write_entry(std::string_view ns,
                                                           std::uint32_t file_id,
                                                           std::uint32_t file_type, Bytes data,
                                                           bool pruned) {
  auto slot = admit(ns, file_id, data.size(), data.size());
  if (!slot) return std::unexpected(std::move(slot.error()));
  const StoredEntry stored = make_stored_entry(compressor_, data, pruned, ns, file_id);
  // `data` is released on return: only the index record outlives the call.
  return commit(*slot, file_id, file_type, data.size(), stored.bytes, stored.flags);
}

std::expected<QpkStreamWriter::Admitted, DatError> QpkStreamWriter::admit(
    std::string_view ns, std::uint32_t file_id, std::uint64_t uncompressed_size,
    std::uint64_t stored_size) {
  auto validated = ResourceNamespace::create(ns);
  if (!validated) return std::unexpected(std::move(validated.error()));

  const auto known = namespace_index_.find(*validated);
  if (known != namespace_index_.end()) {
    const std::uint32_t ns_index = known->second;
    if (ascending_ && file_id <= last_id_[ns_index]) fill_seen();
    if (!ascending_ && seen_.contains(pair_key(ns_index, file_id))) {
      return std::unexpected(DatError::duplicate_namespaced_id(std::string(ns), file_id));
    }
  }

  if (uncompressed_size > QPK_MAX_ENTRY_SIZE || stored_size > QPK_MAX_ENTRY_SIZE) {
    return std::unexpected(DatError::other(
        fmt::format("entry {}:0x{:08X} of {} bytes is too large for an archive entry (at most {} "
                    "bytes)",
                    ns, file_id, std::max(uncompressed_size, stored_size), QPK_MAX_ENTRY_SIZE)));
  }
  if (pending_.size() >= QPK_MAX_ENTRIES) {
    return std::unexpected(
        DatError::other(fmt::format("cannot add {}:0x{:08X}: an archive holds at most {} entries",
                                    ns, file_id, QPK_MAX_ENTRIES)));
  }

  std::uint32_t ns_index = 0;
  if (known != namespace_index_.end()) {
    ns_index = known->second;
  } else {
    if (namespaces_.size() >= QPK_MAX_NAMESPACES) {
      return std::unexpected(DatError::other(
          fmt::format("cannot add {}:0x{:08X}: an archive holds at most {} namespaces", ns, file_id,
                      QPK_MAX_NAMESPACES)));
    }
    ns_index = static_cast<std::uint32_t>(namespaces_.size());
    namespaces_.push_back(*validated);
    namespace_index_.emplace(*validated, ns_index);
    if (ascending_) last_id_.push_back(file_id);
  }
  if (ascending_) {
    last_id_[ns_index] = file_id;
  } else {
    seen_.insert(pair_key(ns_index, file_id));
  }
  return Admitted{.ns_index = ns_index};
}

void QpkStreamWriter::fill_seen() {
  ascending_ = false;
  for (const PendingEntry& entry : pending_)
    seen_.insert(pair_key(entry.ns_index, entry.file_id));
  for (const std::uint64_t key : unwritten_)
    seen_.insert(key);
  unwritten_ = {};
  last_id_ = {};
}

std::expected<void, DatError> QpkStreamWriter::commit(Admitted slot, std::uint32_t file_id,
                                                      std::uint32_t file_type,
                                                      std::uint64_t uncompressed_size,
                                                      ByteSpan stored, std::uint8_t flags) {
  const std::uint64_t data_offset = position_;
  if (auto written = append_buffered(stored); !written) {
    // The pair stays taken, as it would after a write that failed halfway.
    if (ascending_) unwritten_.push_back(pair_key(slot.ns_index, file_id));
    return std::unexpected(DatError::io(std::move(written.error())));
  }
  pending_.push_back(
      PendingEntry{.data_offset = data_offset,
                   .ns_index = slot.ns_index,
                   .file_id = file_id,
                   .file_type = file_type,
                   .uncompressed_size = static_cast<std::uint32_t>(uncompressed_size),
                   .stored_size = static_cast<std::uint32_t>(stored.size()),
                   .flags = flags});
  return {};
}

std::expected<void, IoError> QpkStreamWriter::append_buffered(ByteSpan bytes) {
  assert(fd_.is_open());
  if (buffer_.size() + bytes.size() > WRITE_BUFFER) {
    if (auto flushed = flush(); !flushed) return flushed;
  }
  if (bytes.size() >= WRITE_BUFFER) return write_advancing(fd_.get(), bytes, position_);
  if (buffer_.capacity() < WRITE_BUFFER) buffer_.reserve(WRITE_BUFFER);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  position_ += bytes.size();
  return {};
}

std::expected<void, IoError> QpkStreamWriter::flush() {
  if (buffer_.empty()) return {};
  std::uint64_t at = position_ - buffer_.size();
  auto written = write_advancing(fd_.get(), buffer_, at);
  // Whatever could not be written is dropped with the error: the archive is
  // abandoned at its first failed write.
  buffer_.clear();
  return written;
}

std::expected<void, IoError> QpkStreamWriter::append(ByteSpan bytes) {
  assert(fd_.is_open());
  assert(buffer_.empty());
  return write_advancing(fd_.get(), bytes, position_);
}

template <class EncodeRecord>
std::expected<void, DatError> QpkStreamWriter::emit_records(std::size_t count,
                                                            EncodeRecord&& encode) {
  // Records are assembled in chunks that end on a record boundary. A failing chunk
  // inside the stream is a failure of the record stream; a failing last chunk is
  // the final flush, an I/O failure.
  std::size_t next = 0;
  do {
    Writer chunk;
    // A chunk ends past EMIT_CHUNK by at most one record.
    chunk.reserve(2 * EMIT_CHUNK);
    while (next < count && chunk.position() < EMIT_CHUNK)
      encode(chunk, next++);
    const std::uint64_t at = position_;
    if (auto written = append(chunk.bytes()); !written) {
      if (next < count) {
        return std::unexpected(DatError::bin_read(BinError::io(std::move(written.error()), at)));
      }
      return std::unexpected(DatError::io(std::move(written.error())));
    }
  } while (next < count);
  return {};
}

std::expected<void, DatError> QpkStreamWriter::finish() && {
  assert(fd_.is_open());
  // Closes the file however `finish` ends.
  struct Closer {
    QpkStreamWriter& writer;
    ~Closer() { writer.close_file(); }
  } closer{*this};

  if (auto flushed = flush(); !flushed) {
    return std::unexpected(DatError::io(std::move(flushed.error())));
  }

  // The map iterates namespaces in byte order: a namespace's rank is its place there.
  std::vector<std::uint32_t> rank(namespaces_.size());
  std::uint32_t next_rank = 0;
  for (const auto& [ns, ns_index] : namespace_index_)
    rank[ns_index] = next_rank++;
  // (namespace, id) pairs are unique, so this order is the one a stable sort gives.
  // Entries of one namespace added by ascending id are in it already.
  const auto in_order = [&rank](const PendingEntry& a, const PendingEntry& b) {
    return std::pair(rank[a.ns_index], a.file_id) < std::pair(rank[b.ns_index], b.file_id);
  };
  if (!std::ranges::is_sorted(pending_, in_order)) std::ranges::sort(pending_, in_order);

  std::vector<QpkNamespaceRange> rows;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    const auto& ns = namespaces_[pending_[i].ns_index];
    if (rows.empty() || rows.back().ns != ns) {
      rows.push_back({.ns = ns, .first_entry = static_cast<std::uint32_t>(i), .entry_count = 0});
    }
    ++rows.back().entry_count;
  }

  const std::uint64_t table_start = position_;
  if (auto written = emit_records(rows.size() + 1,
                                  [&](Writer& out, std::size_t i) {
                                    if (i == 0) {
                                      out.u32(static_cast<std::uint32_t>(rows.size()));
                                    } else {
                                      write_qpk_namespace_range(out, rows[i - 1]);
                                    }
                                  });
      !written) {
    return written;
  }

  const std::uint64_t index_offset = position_;
  if (auto written = emit_records(
          pending_.size(),
          [&](Writer& out, std::size_t i) {
            const PendingEntry& entry = pending_[i];
            write_qpk_index_entry(out, QpkIndexEntry{.ns = namespaces_[entry.ns_index],
                                                     .file_id = entry.file_id,
                                                     .file_type = entry.file_type,
                                                     .data_offset = entry.data_offset,
                                                     .uncompressed_size = entry.uncompressed_size,
                                                     .stored_size = entry.stored_size,
                                                     .flags = entry.flags});
          });
      !written) {
    return written;
  }

  const QpkHeader header{
      .entry_count = static_cast<std::uint32_t>(pending_.size()),
      .index_offset = index_offset,
      .namespace_table_size = static_cast<std::uint32_t>(index_offset - table_start)};
  std::uint64_t header_at = 0;
  if (auto written = write_advancing(fd_.get(), encode_header(header), header_at); !written) {
    return std::unexpected(DatError::bin_read(BinError::io(std::move(written.error()), 0)));
  }

  // Dropping the writer ignores a failing close; a finished archive must not.
  if (auto closed = fd_.close(); !closed) return std::unexpected(DatError::io(closed.error()));
  return {};
}

}  // namespace qpk
