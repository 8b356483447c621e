// Reads a finished QPK archive. `open` checks the whole structure at the door
// (header, namespace table, index, data ranges), so that every later lookup and
// read can trust the index; entries are read with positioned reads, so one reader
// serves any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "dat/binary.hpp"
#include "dat/error.hpp"
#include "dat/qpk_format.hpp"

namespace dat {

// An entry that could not be read back, and why.
struct QpkProblem {
  const QpkIndexEntry* entry;
  DatError error;
};

class QpkReader {
 public:
  // Opens and checks the archive → reader, or the first problem found: Corruption
  // for a structural fault (an unfinished archive among them), InvalidMagic,
  // UnsupportedVersion, PathError when the file cannot be opened, Io when it
  // cannot be read.
  static std::expected<QpkReader, DatError> open(const std::filesystem::path& path);

  QpkReader(QpkReader&& other) noexcept;
  QpkReader& operator=(QpkReader&& other) noexcept;
  ~QpkReader();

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
  std::expected<Bytes, DatError> read(const QpkIndexEntry& entry) const;
  // The data of (ns, file_id) → bytes, InvalidNamespace, or NotFound.
  std::expected<Bytes, DatError> read(std::string_view ns, std::uint32_t file_id) const;

  // Reads every entry back; one problem for each entry that fails, in index order.
  std::vector<QpkProblem> verify() const;

 private:
  QpkReader(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size) {}

  std::expected<void, DatError> load();

  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  QpkHeader header_;
  std::vector<QpkNamespaceRange> namespaces_;
  std::vector<QpkIndexEntry> entries_;
};

}  // namespace dat
