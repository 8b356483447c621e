/*
 * Opens a QPK archive by reading its header, namespace table and index with positioned reads,
 * checking each part before the next one depends on it, then serves lookups and single-entry
 * reads. The order of the checks matters. check_header bounds the table and index by the file's
 * length before either is read or allocated. check_table proves that the rows tile the index.
 * check_index proves each record's namespace, order and data range. Together these let find
 * binary-search the index and let read trust every offset. read fetches the stored bytes and, for
 * a compressed entry, validates and decodes exactly one zstd frame; verify does this for every
 * entry and collects the failures.
 */
#include "dat/qpk_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <numeric>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zstd.h>
#include <zstd_errors.h>

namespace dat {
namespace {

// A zstd block costs at least 4 bytes (a 3-byte header and one RLE byte) and yields
// at most 128 KiB, so no frame decodes to more than this many times its length.
constexpr std::uint64_t ZSTD_MAX_EXPANSION = 32 * 1024;

// Reads exactly `size` bytes at `offset`.
std::expected<Bytes, IoError> read_exact_at(int fd, std::uint64_t offset, std::size_t size) {
  // The buffer is sized up front; pread may return fewer bytes than asked, so the loop resumes
  // from `done` until the buffer is full.
  Bytes out(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      // A read interrupted by a signal is retried at the same position.
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // Zero bytes before `size` is reached means the file ended early; this is reported as an
    // unexpected end of file rather than returning a short buffer.
    if (got == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(got);
  }
  return out;
}

DatError corruption(std::string text) {
  return DatError::corruption(std::move(text));
}

std::string describe(const QpkIndexEntry& entry) {
  // The id is printed as eight hex digits, e.g. id 0x1A gives "label:0x0000001A".
  return fmt::format("{}:0x{:08X}", entry.ns.label(), entry.file_id);
}

// A stored namespace holds a label of 1 to 32 bytes and nothing but zeros after it.
bool valid_namespace(const ResourceNamespace& ns) {
  const auto& bytes = ns.bytes();
  // The label's length marks where the padding begins; every byte from there to the end of the
  // fixed buffer must be zero, and an empty label fails outright.
  const std::size_t length = ns.label().size();
  return length > 0 && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(length), bytes.end(),
                                   [](std::uint8_t b) { return b == 0; });
}

std::expected<void, DatError> check_header(const QpkHeader& header, std::uint64_t file_size) {
  if (header.magic != QPK_MAGIC) {
    return std::unexpected(DatError::invalid_magic(
        fmt::format("QPK archive expected, found {:02X}", fmt::join(header.magic, " "))));
  }
  if (header.version != QPK_VERSION) {
    return std::unexpected(DatError::unsupported_version(header.version));
  }
  // A zero offset means the final header was never written over the provisional one.
  if (header.index_offset == 0) {
    return std::unexpected(corruption(
        "unfinished archive: the header is still the provisional one written before the first "
        "entry (index offset 0)"));
  }
  const std::uint64_t table_size = header.namespace_table_size;
  // The table is a 4-byte row count followed by 40-byte rows, so sizes 4, 44 and 84 pass while 43
  // fails; testing the lower bound first keeps the subtraction from wrapping.
  if (table_size < QPK_TABLE_COUNT_SIZE ||
      (table_size - QPK_TABLE_COUNT_SIZE) % QPK_NAMESPACE_RANGE_SIZE != 0) {
    return std::unexpected(corruption(
        fmt::format("namespace table size {} is not 4 plus a multiple of 40 bytes", table_size)));
  }
  // This comes before the difference taken below, so file_size minus index_offset cannot wrap.
  if (header.index_offset > file_size) {
    return std::unexpected(
        corruption(fmt::format("index offset {} lies beyond the end of the {}-byte archive",
                               header.index_offset, file_size)));
  }
  // The table sits directly before the index, after the header; this bound also guarantees that
  // load's table_start is not below the header.
  if (header.index_offset < QPK_HEADER_SIZE + table_size) {
    return std::unexpected(corruption(
        fmt::format("index offset {} leaves no room for the header and a {}-byte namespace table",
                    header.index_offset, table_size)));
  }
  // Checked before anything is allocated for the index: a huge count cannot fit.
  const std::uint64_t index_size = std::uint64_t{header.entry_count} * QPK_INDEX_ENTRY_SIZE;
  // The index must run exactly to the end of the file, with nothing after it. Widening the count
  // to 64 bits keeps the product from overflowing.
  if (file_size - header.index_offset != index_size) {
    return std::unexpected(corruption(
        fmt::format("an index of {} entries needs {} bytes, but {} bytes follow the index offset",
                    header.entry_count, index_size, file_size - header.index_offset)));
  }
  return {};
}

// Rows must name distinct valid namespaces in ascending order and cover the index
// in contiguous, non-empty runs.
std::expected<void, DatError> check_table(std::span<const QpkNamespaceRange> rows,
                                          std::uint32_t entry_count) {
  // next_entry is where the next row's run must begin.
  std::uint64_t next_entry = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!valid_namespace(row.ns)) {
      return std::unexpected(
          corruption(fmt::format("namespace table row {} holds no valid namespace label", i)));
    }
    // The strict comparison rejects both a repeated namespace and a descending one.
    if (i > 0 && !(rows[i - 1].ns < row.ns)) {
      return std::unexpected(corruption(fmt::format(
          "namespace table row {} ('{}') is not after the row before it", i, row.ns.label())));
    }
    // E.g. rows 0+5 then 5+3 pass, but 0+5 then 6+3 fail because entry 5 would be left uncovered.
    if (row.entry_count == 0 || row.first_entry != next_entry) {
      return std::unexpected(corruption(fmt::format(
          "namespace table row {} ('{}') covers entries {}+{}, expected a non-empty run from {}", i,
          row.ns.label(), row.first_entry, row.entry_count, next_entry)));
    }
    next_entry += row.entry_count;
  }
  // The runs must reach exactly the index's entry count, leaving no record outside any row.
  if (next_entry != entry_count) {
    return std::unexpected(corruption(fmt::format(
        "namespace table covers {} entries, but the index holds {}", next_entry, entry_count)));
  }
  return {};
}

// Each record must carry its row's namespace, follow its predecessor in (namespace,
// id) order, use only known flags and zero reserved fields, and keep its stored
// bytes inside the data region [24, data_end) without overlapping another entry.
std::expected<void, DatError> check_index(std::span<const QpkIndexEntry> entries,
                                          std::span<const QpkNamespaceRange> rows,
                                          std::uint64_t data_end) {
  // check_table has already proved that the runs tile exactly the entry count, so `i` stays within
  // `entries`.
  for (const auto& row : rows) {
    for (std::size_t i = row.first_entry; i < row.first_entry + row.entry_count; ++i) {
      if (entries[i].ns != row.ns) {
        return std::unexpected(
            corruption(fmt::format("index record {} ({}) lies in the run of namespace '{}'", i,
                                   describe(entries[i]), row.ns.label())));
      }
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    const auto fail = [&](std::string_view what) {
      return std::unexpected(
          corruption(fmt::format("index record {} ({}): {}", i, describe(entry), what)));
    };
    // Comparing only adjacent records is enough to prove the whole index sorted, which the
    // lower_bound in find relies on.
    if (i > 0) {
      const auto& before = entries[i - 1];
      if (std::pair(before.ns, before.file_id) == std::pair(entry.ns, entry.file_id)) {
        return fail("same namespace and id as the record before it");
      }
      if (std::pair(entry.ns, entry.file_id) < std::pair(before.ns, before.file_id)) {
        return fail("out of order: sorts before the record before it");
      }
    }
    if ((entry.flags & ~QPK_KNOWN_FLAGS) != 0) {
      return fail(fmt::format("unknown flags 0x{:02X}", entry.flags));
    }
    if (entry.reserved_u8 != 0 || entry.reserved_u16 != 0) {
      return fail("reserved fields are not zero");
    }
    // Raw entries must store exactly their size, so read can hand back the stored bytes unchanged.
    if (!entry.compressed() && entry.stored_size != entry.uncompressed_size) {
      return fail(fmt::format("stored raw, but its stored size {} differs from its size {}",
                              entry.stored_size, entry.uncompressed_size));
    }
    // data_offset is compared with data_end before the subtraction, so the subtraction cannot
    // wrap. data_end is the table's start, so entry data must lie between the header and the
    // table.
    if (entry.data_offset < QPK_HEADER_SIZE || entry.data_offset > data_end ||
        entry.stored_size > data_end - entry.data_offset) {
      return fail(fmt::format("stored bytes {}+{} lie outside the data region [{}, {})",
                              entry.data_offset, entry.stored_size, QPK_HEADER_SIZE, data_end));
    }
  }

  // Record indices are sorted by (offset, size), so only neighbours need checking: e.g. 100+50
  // followed by 140+10 overlaps because 150 > 140. An empty record sorts before a non-empty one at
  // the same offset and does not count as overlapping it.
  std::vector<std::uint32_t> by_offset(entries.size());
  std::iota(by_offset.begin(), by_offset.end(), 0u);
  std::ranges::sort(by_offset, {}, [&](std::uint32_t i) {
    return std::pair(entries[i].data_offset, entries[i].stored_size);
  });
  for (std::size_t k = 1; k < by_offset.size(); ++k) {
    const auto& before = entries[by_offset[k - 1]];
    const auto& entry = entries[by_offset[k]];
    // Both sums are already bounded by data_end, so they cannot overflow.
    if (before.data_offset + before.stored_size > entry.data_offset) {
      return std::unexpected(corruption(
          fmt::format("stored bytes of {} and {} overlap", describe(before), describe(entry))));
    }
  }
  return {};
}

}  // namespace

std::expected<QpkReader, DatError> QpkReader::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(DatError::path_error(path, IoError::from_errno(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // errno is saved first because close may overwrite it.
    const int code = errno;
    ::close(fd);
    return std::unexpected(DatError::io(IoError::from_errno(code)));
  }
  // From here the reader owns the descriptor, so any failed load closes it through the destructor.
  QpkReader reader(fd, static_cast<std::uint64_t>(info.st_size));
  if (auto loaded = reader.load(); !loaded) return std::unexpected(std::move(loaded.error()));
  return reader;
}

std::expected<void, DatError> QpkReader::load() {
  if (file_size_ < QPK_HEADER_SIZE) {
    return std::unexpected(
        corruption(fmt::format("truncated archive: {} bytes, shorter than the {}-byte header",
                               file_size_, QPK_HEADER_SIZE)));
  }
  auto header_bytes = read_exact_at(fd_, 0, QPK_HEADER_SIZE);
  if (!header_bytes) return std::unexpected(DatError::io(std::move(header_bytes.error())));
  Reader header_in(*header_bytes);
  header_ = read_qpk_header(header_in);
  // The buffer is exactly the header's size, so parsing cannot run out of bytes.
  assert(!header_in.failed());
  if (auto checked = check_header(header_, file_size_); !checked) return checked;

  // check_header guaranteed index_offset is at least the header size plus the table size, so this
  // start lies at or after the header's end.
  const std::uint64_t table_start = header_.index_offset - header_.namespace_table_size;
  auto table_bytes = read_exact_at(fd_, table_start, header_.namespace_table_size);
  if (!table_bytes) return std::unexpected(DatError::io(std::move(table_bytes.error())));
  Reader table_in(*table_bytes);
  const std::uint32_t row_count = table_in.u32();
  const std::uint64_t room =
      (header_.namespace_table_size - QPK_TABLE_COUNT_SIZE) / QPK_NAMESPACE_RANGE_SIZE;
  // The declared row count must agree with the row count the table's size implies; e.g. a 44-byte
  // table holds exactly one row.
  if (row_count != room) {
    return std::unexpected(corruption(
        fmt::format("namespace table declares {} rows, but its size holds {}", row_count, room)));
  }
  namespaces_ = read_list<QpkNamespaceRange>(table_in, row_count, QPK_NAMESPACE_RANGE_SIZE,
                                             read_qpk_namespace_range);
  assert(!table_in.failed());
  if (auto checked = check_table(namespaces_, header_.entry_count); !checked) return checked;

  // The header check bounds this by the file's length.
  auto index_bytes = read_exact_at(fd_, header_.index_offset,
                                   std::size_t{header_.entry_count} * QPK_INDEX_ENTRY_SIZE);
  if (!index_bytes) return std::unexpected(DatError::io(std::move(index_bytes.error())));
  Reader index_in(*index_bytes);
  entries_ = read_list<QpkIndexEntry>(index_in, header_.entry_count, QPK_INDEX_ENTRY_SIZE,
                                      read_qpk_index_entry);
  assert(!index_in.failed());
  // The table's start serves as the end of the data region.
  return check_index(entries_, namespaces_, table_start);
}

// The source's descriptor becomes -1, so only one destructor closes it.
QpkReader::QpkReader(QpkReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_size_(other.file_size_),
      header_(other.header_),
      namespaces_(std::move(other.namespaces_)),
      entries_(std::move(other.entries_)) {}

QpkReader& QpkReader::operator=(QpkReader&& other) noexcept {
  if (this != &other) {
    // The current descriptor is closed before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
    header_ = other.header_;
    namespaces_ = std::move(other.namespaces_);
    entries_ = std::move(other.entries_);
  }
  return *this;
}

QpkReader::~QpkReader() {
  if (fd_ >= 0) ::close(fd_);
}

const QpkIndexEntry* QpkReader::find(std::string_view ns, std::uint32_t file_id) const {
  const auto wanted = ResourceNamespace::create(ns);
  // A name that cannot form a namespace is treated as absent.
  if (!wanted) return nullptr;
  const auto key = std::pair(*wanted, file_id);
  // The binary search relies on the (namespace, id) order that check_index enforced.
  const auto it = std::ranges::lower_bound(
      entries_, key, {}, [](const QpkIndexEntry& e) { return std::pair(e.ns, e.file_id); });
  if (it == entries_.end() || it->ns != *wanted || it->file_id != file_id) return nullptr;
  return &*it;
}

std::expected<Bytes, DatError> QpkReader::read(std::string_view ns, std::uint32_t file_id) const {
  // The namespace is validated here as well, so a bad name reports its own error instead of
  // NotFound, which find alone could not distinguish.
  const auto wanted = ResourceNamespace::create(ns);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  const QpkIndexEntry* entry = find(ns, file_id);
  if (!entry) return std::unexpected(DatError::not_found(file_id));
  return read(*entry);
}

std::expected<Bytes, DatError> QpkReader::read(const QpkIndexEntry& entry) const {
  assert(&entry >= entries_.data() && &entry < entries_.data() + entries_.size());
  auto stored = read_exact_at(fd_, entry.data_offset, entry.stored_size);
  if (!stored) return std::unexpected(DatError::io(std::move(stored.error())));
  // check_index guaranteed a raw entry's stored size equals its uncompressed size.
  if (!entry.compressed()) return std::move(*stored);

  const auto fail = [&](std::string_view what) {
    return std::unexpected(corruption(fmt::format("entry {}: {}", describe(entry), what)));
  };
  // The stored bytes must hold exactly one frame; trailing bytes are refused.
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(stored->data(), stored->size());
  if (ZSTD_isError(frame_size)) {
    return fail(
        fmt::format("stored bytes are not a zstd frame ({})", ZSTD_getErrorName(frame_size)));
  }
  if (frame_size != stored->size()) {
    return fail(fmt::format("stored bytes hold a {}-byte zstd frame and {} bytes more", frame_size,
                            stored->size() - frame_size));
  }
  const unsigned long long declared = ZSTD_getFrameContentSize(stored->data(), stored->size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return fail("zstd frame header is invalid");
  // A frame may omit its content size; the index's size is then the only bound.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != entry.uncompressed_size) {
    return fail(fmt::format("zstd frame declares {} bytes, the index {}", declared,
                            entry.uncompressed_size));
  }
  // A lying size must not make us allocate what no frame of this length can fill.
  if (entry.uncompressed_size > std::uint64_t{entry.stored_size} * ZSTD_MAX_EXPANSION) {
    // E.g. a 100-byte frame may claim at most 100 × 32768 = 3,276,800 bytes.
    return fail(fmt::format("the index claims {} bytes from a {}-byte zstd frame",
                            entry.uncompressed_size, entry.stored_size));
  }

  // The buffer is exactly the index's size, so a frame that decodes to more fails with
  // dstSize_tooSmall instead of overrunning it.
  Bytes data(entry.uncompressed_size);
  const std::size_t produced =
      ZSTD_decompress(data.data(), data.size(), stored->data(), stored->size());
  if (ZSTD_isError(produced)) {
    if (ZSTD_getErrorCode(produced) == ZSTD_error_dstSize_tooSmall) {
      return fail(fmt::format("zstd frame decodes to more than {} bytes", data.size()));
    }
    return fail(fmt::format("zstd frame does not decode ({})", ZSTD_getErrorName(produced)));
  }
  // A frame that decodes to fewer bytes than the index says is refused as well.
  if (produced != data.size()) {
    return fail(fmt::format("zstd frame decodes to {} bytes, not {}", produced, data.size()));
  }
  return data;
}

// Each entry is read on its own, so one failure does not stop the rest; problems point into this
// reader's entries.
std::vector<QpkProblem> QpkReader::verify() const {
  std::vector<QpkProblem> problems;
  for (const auto& entry : entries_) {
    if (auto data = read(entry); !data) {
      problems.push_back({.entry = &entry, .error = std::move(data.error())});
    }
  }
  return problems;
}

}  // namespace dat
