// Reads a finished QPK archive. `open` checks the whole structure at the door
// (header, namespace table, index, data ranges), so that every later lookup and
// read can trust the index; entries are read with positioned reads, so one reader
// serves any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"
#include "qpk/format.hpp"
#include "qpk/shared_types.hpp"

namespace qpk {

// Something wrong with an archive: an entry that could not be read back (`entry`
// set), or, from `QpkReader::check`, a fault in the structure (`entry` null).
struct QpkProblem {
  const QpkIndexEntry* entry;
  DatError error;
};

// Receives each problem `QpkReader::check` finds, as it is found. `entry` points
// into the reader being checked and is valid only during the call.
using QpkProblemSink = std::function<void(const QpkProblem&)>;

// Receives an entry's data piece by piece, in order; an error ends the read and is
// returned by it.
using QpkDataSink = std::function<std::expected<void, DatError>(ByteSpan)>;

// What `QpkReader::check` saw of an archive, besides the problems it reported.
struct QpkCheckSummary {
  std::uint64_t problems = 0;
  std::uint64_t namespaces = 0;
  std::uint64_t entries = 0;
  // Uncompressed bytes of the entries that read back.
  std::uint64_t data_bytes = 0;
  // Entries stored as zstd frames: the format keeps no checksum of their data, so
  // a frame changed inside can still decode to its recorded size.
  std::uint64_t compressed_entries = 0;
};

class QpkReader {
 public:
  // Opens and checks the archive → reader, or the first problem found: Corruption
  // for a structural fault (an unfinished archive among them), InvalidMagic,
  // UnsupportedVersion, PathError when the file cannot be opened, Io when it
  // cannot be read.
  [[nodiscard]] static std::expected<QpkReader, DatError> open(const std::filesystem::path& path);

  // Checks the archive as `open` does, but reports every structural fault instead
  // of stopping at the first (a fault in the header still ends the check), then
  // streams every entry whose stored bytes lie inside the data region and reports
  // each that does not read back. → what was seen, or PathError / Io when the file
  // cannot be opened or read.
  [[nodiscard]] static std::expected<QpkCheckSummary, DatError> check(
      const std::filesystem::path& path, const QpkProblemSink& report);

  const QpkHeader& header() const { return header_; }
  std::uint64_t file_size() const { return file_size_; }
  // The namespace table's rows, in index order.
  std::span<const QpkNamespaceRange> namespaces() const { return namespaces_; }
  // Every index record, sorted by (namespace bytes, file id).
  std::span<const QpkIndexEntry> entries() const { return entries_; }
  // The index records of one row of `namespaces()`.
  std::span<const QpkIndexEntry> entries(const QpkNamespaceRange& range) const {
    return std::span(entries_).subspan(range.first_entry, range.entry_count);
  }

  // The index record of (ns, file_id), or nullptr when the archive has none.
  const QpkIndexEntry* find(std::string_view ns, std::uint32_t file_id) const;

  // The entry's data, decompressed to exactly `uncompressed_size` bytes. `entry`
  // must be one of `entries()`.
  [[nodiscard]] std::expected<Bytes, DatError> read(const QpkIndexEntry& entry) const;
  // The data of (ns, file_id) → bytes, InvalidNamespace, or NotFound.
  [[nodiscard]] std::expected<Bytes, DatError> read(std::string_view ns,
                                                    std::uint32_t file_id) const;
  // Hands the entry's data to `sink` in pieces of at most 128 KiB, with the checks
  // of `read`, without ever holding the whole decompressed data: a small frame that
  // claims gigabytes costs no more memory than any other. On failure some pieces
  // may already have been delivered.
  [[nodiscard]] std::expected<void, DatError> stream(const QpkIndexEntry& entry,
                                                     const QpkDataSink& sink) const;

  // Reads every entry back; one problem for each entry that fails, in index order.
  std::vector<QpkProblem> verify() const;

  // Fills `out` with the file's bytes from `offset` on, as they are stored, so that
  // the stored bytes of many adjacent entries can be fetched in one read. → Other
  // when the range reaches past the end of the file, Io when it cannot be read.
  [[nodiscard]] std::expected<void, DatError> read_raw(std::uint64_t offset,
                                                       std::span<std::uint8_t> out) const;

 private:
  QpkReader(common::FileDescriptor fd, std::uint64_t file_size)
      : fd_(std::move(fd)), file_size_(file_size) {}

  // Reads and checks the header, the namespace table and the index. Without
  // `report`, the first structural fault is the error; with it, every fault goes to
  // `report` and only an I/O failure is an error.
  [[nodiscard]] std::expected<void, DatError> load(const QpkProblemSink* report);
  // A reader over the file at `path`, not yet loaded.
  [[nodiscard]] static std::expected<QpkReader, DatError> open_file(
      const std::filesystem::path& path);
  // The stored bytes of the entry; the range is inside the file after `load`.
  [[nodiscard]] std::expected<Bytes, DatError> read_stored(const QpkIndexEntry& entry) const;

  common::FileDescriptor fd_;
  std::uint64_t file_size_ = 0;
  QpkHeader header_;
  std::vector<QpkNamespaceRange> namespaces_;
  std::vector<QpkIndexEntry> entries_;
};

}  // namespace qpk
