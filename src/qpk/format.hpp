// The QPK archive's on-disk records and constants, shared by the writer and the
// reader so that each layout has one definition. A QPK file is a 24-byte header,
// the entries' stored bytes back to back, a namespace table and a sorted index.
#pragma once

#include <array>
#include <cstdint>

#include "qpk/resource_namespace.hpp"
#include "qpk/shared_types.hpp"

namespace qpk {

inline constexpr std::array<std::uint8_t, 4> QPK_MAGIC = {'Q', 'P', 'K', 0};
inline constexpr std::uint32_t QPK_VERSION = 2;

// The stored bytes are one zstd frame.
inline constexpr std::uint8_t QPK_FLAG_ZSTD = 0x01;
// The entry was added as a pruned re-encoding.
inline constexpr std::uint8_t QPK_FLAG_PRUNED = 0x04;
inline constexpr std::uint8_t QPK_KNOWN_FLAGS = QPK_FLAG_ZSTD | QPK_FLAG_PRUNED;

inline constexpr int QPK_ZSTD_LEVEL = 3;

inline constexpr std::size_t QPK_HEADER_SIZE = 24;
inline constexpr std::size_t QPK_NAMESPACE_RANGE_SIZE = 40;
inline constexpr std::size_t QPK_INDEX_ENTRY_SIZE = 60;
// The namespace table starts with its u32 row count.
inline constexpr std::size_t QPK_TABLE_COUNT_SIZE = 4;

// Sizes and counts are 32-bit fields: an entry must be shorter than 4 GiB and an
// archive holds at most this many entries.
inline constexpr std::uint64_t QPK_MAX_ENTRY_SIZE = 0xFFFFFFFF;
inline constexpr std::uint64_t QPK_MAX_ENTRIES = 0xFFFFFFFF;
// The most rows whose table length still fits `namespace_table_size`.
inline constexpr std::uint64_t QPK_MAX_NAMESPACES =
    (0xFFFFFFFF - QPK_TABLE_COUNT_SIZE) / QPK_NAMESPACE_RANGE_SIZE;

// Until the writer finishes, entry_count, index_offset and namespace_table_size are 0.
struct QpkHeader {
  std::array<std::uint8_t, 4> magic = QPK_MAGIC;
  std::uint32_t version = QPK_VERSION;
  std::uint32_t entry_count = 0;
  std::uint64_t index_offset = 0;
  std::uint32_t namespace_table_size = 0;

  friend bool operator==(const QpkHeader&, const QpkHeader&) = default;
};

// One row per distinct namespace, in index order: the run of index records that
// carry this namespace.
struct QpkNamespaceRange {
  ResourceNamespace ns;
  std::uint32_t first_entry = 0;
  std::uint32_t entry_count = 0;

  friend bool operator==(const QpkNamespaceRange&, const QpkNamespaceRange&) = default;
};

// One index record: where an entry's stored bytes are and how to turn them back
// into its data.
struct QpkIndexEntry {
  ResourceNamespace ns;
  std::uint32_t file_id = 0;
  std::uint32_t file_type = 0;
  std::uint64_t data_offset = 0;
  std::uint32_t uncompressed_size = 0;
  std::uint32_t stored_size = 0;
  std::uint8_t flags = 0;
  // Written as zeros; kept on reading so that a reader can insist on it.
  std::uint8_t reserved_u8 = 0;
  std::uint16_t reserved_u16 = 0;

  bool compressed() const { return (flags & QPK_FLAG_ZSTD) != 0; }
  bool pruned() const { return (flags & QPK_FLAG_PRUNED) != 0; }

  friend bool operator==(const QpkIndexEntry&, const QpkIndexEntry&) = default;
};

QpkHeader read_qpk_header(Reader& in);
QpkNamespaceRange read_qpk_namespace_range(Reader& in);
QpkIndexEntry read_qpk_index_entry(Reader& in);

void write_qpk_header(Writer& out, const QpkHeader& header);
void write_qpk_namespace_range(Writer& out, const QpkNamespaceRange& range);
void write_qpk_index_entry(Writer& out, const QpkIndexEntry& entry);

}  // namespace qpk
