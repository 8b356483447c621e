#include "qpk/reader.hpp"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "common/file_io.hpp"

namespace qpk {
namespace {

using common::read_exact_at;

// A zstd block costs at least 4 bytes (a 3-byte header and one RLE byte) and yields
// at most 128 KiB, so no frame decodes to more than this many times its length.
constexpr std::uint64_t ZSTD_MAX_EXPANSION = 32 * 1024;

// The most bytes `stream` hands over at once, and all it holds of decoded data.
constexpr std::size_t STREAM_PIECE_SIZE = 128 * 1024;

DatError corruption(std::string text) {
  return DatError::corruption(std::move(text));
}

std::string describe(const QpkIndexEntry& entry) {
  return fmt::format("{}:0x{:08X}", entry.ns.label(), entry.file_id);
}

DatError entry_corruption(const QpkIndexEntry& entry, std::string_view what) {
  return corruption(fmt::format("entry {}: {}", describe(entry), what));
}

DatError decodes_to_more(const QpkIndexEntry& entry) {
  return entry_corruption(
      entry, fmt::format("zstd frame decodes to more than {} bytes", entry.uncompressed_size));
}

DatError decodes_to(const QpkIndexEntry& entry, std::uint64_t produced) {
  return entry_corruption(entry, fmt::format("zstd frame decodes to {} bytes, not {}", produced,
                                             entry.uncompressed_size));
}

DatError does_not_decode(const QpkIndexEntry& entry, std::size_t zstd_result) {
  return entry_corruption(
      entry, fmt::format("zstd frame does not decode ({})", ZSTD_getErrorName(zstd_result)));
}

// Checks that `stored` is exactly one zstd frame whose header agrees with the index
// and that could decode to the indexed size.
std::expected<void, DatError> check_frame(const QpkIndexEntry& entry, ByteSpan stored) {
  const auto fail = [&](std::string_view what) {
    return std::unexpected(entry_corruption(entry, what));
  };
  const std::size_t frame_size = ZSTD_findFrameCompressedSize(stored.data(), stored.size());
  if (ZSTD_isError(frame_size)) {
    return fail(
        fmt::format("stored bytes are not a zstd frame ({})", ZSTD_getErrorName(frame_size)));
  }
  if (frame_size != stored.size()) {
    return fail(fmt::format("stored bytes hold a {}-byte zstd frame and {} bytes more", frame_size,
                            stored.size() - frame_size));
  }
  const unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) return fail("zstd frame header is invalid");
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != entry.uncompressed_size) {
    return fail(fmt::format("zstd frame declares {} bytes, the index {}", declared,
                            entry.uncompressed_size));
  }
  // A lying size must not make us allocate what no frame of this length can fill.
  if (entry.uncompressed_size > std::uint64_t{entry.stored_size} * ZSTD_MAX_EXPANSION) {
    return fail(fmt::format("the index claims {} bytes from a {}-byte zstd frame",
                            entry.uncompressed_size, entry.stored_size));
  }
  return {};
}

// A stored namespace holds a label of 1 to 32 bytes and nothing but zeros after it.
bool valid_namespace(const ResourceNamespace& ns) {
  const auto& bytes = ns.bytes();
  const std::size_t length = ns.label().size();
  return length > 0 && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(length), bytes.end(),
                                   [](std::uint8_t b) { return b == 0; });
}

// Where structural faults go while an archive is loaded: without a sink the first
// is kept and loading stops there; with one, each is reported and loading goes on.
class Findings {
 public:
  explicit Findings(const QpkProblemSink* report) : report_(report) {}

  // Records a fault → whether checking should go on.
  bool add(DatError error) {
    ++count_;
    if (report_) {
      (*report_)(QpkProblem{.entry = nullptr, .error = std::move(error)});
      return true;
    }
    if (!first_) first_ = std::move(error);
    return false;
  }
  bool stopped() const { return first_.has_value(); }
  std::uint64_t count() const { return count_; }
  // The first fault when there is no sink, else success.
  std::expected<void, DatError> result() {
    if (first_) return std::unexpected(std::move(*first_));
    return {};
  }

 private:
  const QpkProblemSink* report_;
  std::optional<DatError> first_;
  std::uint64_t count_ = 0;
};

// Whether the entry's stored bytes lie inside the data region [24, data_end).
bool stored_inside(const QpkIndexEntry& entry, std::uint64_t data_end) {
  return entry.data_offset >= QPK_HEADER_SIZE && entry.data_offset <= data_end &&
         entry.stored_size <= data_end - entry.data_offset;
}

// → whether the tables can be located from the header; any fault here ends the check.
bool check_header(const QpkHeader& header, std::uint64_t file_size, Findings& findings) {
  if (header.magic != QPK_MAGIC) {
    findings.add(DatError::invalid_magic(
        fmt::format("QPK archive expected, found {:02X}", fmt::join(header.magic, " "))));
    return false;
  }
  if (header.version != QPK_VERSION) {
    findings.add(DatError::unsupported_version(header.version));
    return false;
  }
  if (header.index_offset == 0) {
    findings.add(corruption(
        "unfinished archive: the header is still the provisional one written before the first "
        "entry (index offset 0); the conversion that wrote it did not finish"));
    return false;
  }
  const std::uint64_t table_size = header.namespace_table_size;
  if (table_size < QPK_TABLE_COUNT_SIZE ||
      (table_size - QPK_TABLE_COUNT_SIZE) % QPK_NAMESPACE_RANGE_SIZE != 0) {
    findings.add(corruption(
        fmt::format("namespace table size {} is not 4 plus a multiple of 40 bytes", table_size)));
    return false;
  }
  if (header.index_offset > file_size) {
    findings.add(
        corruption(fmt::format("index offset {} lies beyond the end of the {}-byte archive",
                               header.index_offset, file_size)));
    return false;
  }
  if (header.index_offset < QPK_HEADER_SIZE + table_size) {
    findings.add(corruption(
        fmt::format("index offset {} leaves no room for the header and a {}-byte namespace table",
                    header.index_offset, table_size)));
    return false;
  }
  // Checked before anything is allocated for the index: a huge count cannot fit.
  const std::uint64_t index_size = std::uint64_t{header.entry_count} * QPK_INDEX_ENTRY_SIZE;
  if (file_size - header.index_offset != index_size) {
    findings.add(corruption(
        fmt::format("an index of {} entries needs {} bytes, but {} bytes follow the index offset",
                    header.entry_count, index_size, file_size - header.index_offset)));
    return false;
  }
  return true;
}

// Rows must name distinct valid namespaces in ascending order and cover the index
// in contiguous, non-empty runs.
void check_table(std::span<const QpkNamespaceRange> rows, std::uint32_t entry_count,
                 Findings& findings) {
  std::uint64_t next_entry = 0;
  std::uint64_t covered = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (!valid_namespace(row.ns) &&
        !findings.add(
            corruption(fmt::format("namespace table row {} holds no valid namespace label", i)))) {
      return;
    }
    if (i > 0 && !(rows[i - 1].ns < row.ns) &&
        !findings.add(corruption(fmt::format(
            "namespace table row {} ('{}') is not after the row before it", i, row.ns.label())))) {
      return;
    }
    if ((row.entry_count == 0 || row.first_entry != next_entry) &&
        !findings.add(corruption(fmt::format(
            "namespace table row {} ('{}') covers entries {}+{}, expected a non-empty run from {}",
            i, row.ns.label(), row.first_entry, row.entry_count, next_entry)))) {
      return;
    }
    // Measured from this row, so that one misplaced run is reported once.
    next_entry = std::uint64_t{row.first_entry} + row.entry_count;
    covered += row.entry_count;
  }
  if (covered != entry_count) {
    findings.add(corruption(fmt::format("namespace table covers {} entries, but the index holds {}",
                                        covered, entry_count)));
  }
}

// Each record must carry its row's namespace, follow its predecessor in (namespace,
// id) order, use only known flags and zero reserved fields, and keep its stored
// bytes inside the data region [24, data_end) without overlapping another entry.
// Runs are compared only with a sound table, whose rows stay inside the index.
void check_index(std::span<const QpkIndexEntry> entries, std::span<const QpkNamespaceRange> rows,
                 bool table_sound, std::uint64_t data_end, Findings& findings) {
  if (table_sound) {
    for (const auto& row : rows) {
      for (std::size_t i = row.first_entry; i < row.first_entry + row.entry_count; ++i) {
        if (entries[i].ns != row.ns && !findings.add(corruption(fmt::format(
                                           "index record {} ({}) lies in the run of namespace '{}'",
                                           i, describe(entries[i]), row.ns.label())))) {
          return;
        }
      }
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    // → whether checking goes on.
    const auto fail = [&](std::string_view what) {
      return findings.add(
          corruption(fmt::format("index record {} ({}): {}", i, describe(entry), what)));
    };
    if (i > 0) {
      const auto& before = entries[i - 1];
      if (std::pair(before.ns, before.file_id) == std::pair(entry.ns, entry.file_id)) {
        if (!fail("same namespace and id as the record before it")) return;
      } else if (std::pair(entry.ns, entry.file_id) < std::pair(before.ns, before.file_id)) {
        if (!fail("out of order: sorts before the record before it")) return;
      }
    }
    if ((entry.flags & ~QPK_KNOWN_FLAGS) != 0 &&
        !fail(fmt::format("unknown flags 0x{:02X}", entry.flags))) {
      return;
    }
    if ((entry.reserved_u8 != 0 || entry.reserved_u16 != 0) &&
        !fail("reserved fields are not zero")) {
      return;
    }
    if (!entry.compressed() && entry.stored_size != entry.uncompressed_size &&
        !fail(fmt::format("stored raw, but its stored size {} differs from its size {}",
                          entry.stored_size, entry.uncompressed_size))) {
      return;
    }
    if (!stored_inside(entry, data_end) &&
        !fail(fmt::format("stored bytes {}+{} lie outside the data region [{}, {})",
                          entry.data_offset, entry.stored_size, QPK_HEADER_SIZE, data_end))) {
      return;
    }
  }

  // Sorted by start, each range is compared with the one reaching furthest before
  // it, so that a range swallowing several others is caught with each of them.
  std::vector<std::uint32_t> by_offset;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    if (stored_inside(entries[i], data_end)) by_offset.push_back(i);
  }
  std::ranges::sort(by_offset, {}, [&](std::uint32_t i) {
    return std::pair(entries[i].data_offset, entries[i].stored_size);
  });
  const auto end_of = [&](std::uint32_t i) {
    return entries[i].data_offset + entries[i].stored_size;
  };
  if (by_offset.empty()) return;
  std::uint32_t furthest = by_offset[0];
  for (const std::uint32_t i : std::span(by_offset).subspan(1)) {
    if (end_of(furthest) > entries[i].data_offset &&
        !findings.add(corruption(fmt::format("stored bytes of {} and {} overlap",
                                             describe(entries[furthest]), describe(entries[i]))))) {
      return;
    }
    if (end_of(i) > end_of(furthest)) furthest = i;
  }
}

}  // namespace

std::expected<QpkReader, DatError> QpkReader::open_file(const std::filesystem::path& path) {
  auto fd = common::open_for_reading(path);
  if (!fd) return std::unexpected(DatError::path_error(path, fd.error()));
  const auto size = common::file_size(fd->get());
  if (!size) return std::unexpected(DatError::io(size.error()));
  return QpkReader(std::move(*fd), *size);
}

std::expected<QpkReader, DatError> QpkReader::open(const std::filesystem::path& path) {
  auto reader = open_file(path);
  if (!reader) return reader;
  if (auto loaded = reader->load(nullptr); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  return reader;
}

std::expected<QpkCheckSummary, DatError> QpkReader::check(const std::filesystem::path& path,
                                                          const QpkProblemSink& report) {
  QpkCheckSummary summary;
  const QpkProblemSink counted = [&](const QpkProblem& problem) {
    ++summary.problems;
    report(problem);
  };
  auto opened = open_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  QpkReader& reader = *opened;
  if (auto loaded = reader.load(&counted); !loaded) {
    return std::unexpected(std::move(loaded.error()));
  }
  summary.namespaces = reader.namespaces_.size();
  summary.entries = reader.entries_.size();
  summary.compressed_entries = static_cast<std::uint64_t>(std::ranges::count_if(
      reader.entries_, [](const QpkIndexEntry& entry) { return entry.compressed(); }));

  // The index is read only after the header proved sound, so the data region is known.
  const std::uint64_t data_end = reader.header_.index_offset - reader.header_.namespace_table_size;
  for (const auto& entry : reader.entries_) {
    // An entry whose range is outside was reported by the structural check.
    if (!stored_inside(entry, data_end)) continue;
    auto streamed =
        reader.stream(entry, [](ByteSpan) -> std::expected<void, DatError> { return {}; });
    if (streamed) {
      summary.data_bytes += entry.uncompressed_size;
    } else {
      counted(QpkProblem{.entry = &entry, .error = std::move(streamed.error())});
    }
  }
  return summary;
}

std::expected<void, DatError> QpkReader::load(const QpkProblemSink* report) {
  Findings findings(report);
  if (file_size_ < QPK_HEADER_SIZE) {
    findings.add(
        corruption(fmt::format("truncated archive: {} bytes, shorter than the {}-byte header",
                               file_size_, QPK_HEADER_SIZE)));
    return findings.result();
  }
  auto header_bytes = read_exact_at(fd_.get(), 0, QPK_HEADER_SIZE);
  if (!header_bytes) return std::unexpected(DatError::io(std::move(header_bytes.error())));
  Reader header_in(*header_bytes);
  header_ = read_qpk_header(header_in);
  assert(!header_in.failed());
  if (!check_header(header_, file_size_, findings)) return findings.result();

  const std::uint64_t table_start = header_.index_offset - header_.namespace_table_size;
  auto table_bytes = read_exact_at(fd_.get(), table_start, header_.namespace_table_size);
  if (!table_bytes) return std::unexpected(DatError::io(std::move(table_bytes.error())));
  Reader table_in(*table_bytes);
  const std::uint32_t row_count = table_in.u32();
  const std::uint64_t room =
      (header_.namespace_table_size - QPK_TABLE_COUNT_SIZE) / QPK_NAMESPACE_RANGE_SIZE;
  const std::uint64_t faults_before_table = findings.count();
  if (row_count != room &&
      !findings.add(corruption(fmt::format(
          "namespace table declares {} rows, but its size holds {}", row_count, room)))) {
    return findings.result();
  }
  // The size is the bound the header check vouched for, so the rows read are those
  // that fit.
  namespaces_ = read_list<QpkNamespaceRange>(table_in, room, QPK_NAMESPACE_RANGE_SIZE,
                                             read_qpk_namespace_range);
  assert(!table_in.failed());
  check_table(namespaces_, header_.entry_count, findings);
  if (findings.stopped()) return findings.result();
  const bool table_sound = findings.count() == faults_before_table;

  // The header check bounds this by the file's length.
  auto index_bytes = read_exact_at(fd_.get(), header_.index_offset,
                                   std::size_t{header_.entry_count} * QPK_INDEX_ENTRY_SIZE);
  if (!index_bytes) return std::unexpected(DatError::io(std::move(index_bytes.error())));
  Reader index_in(*index_bytes);
  entries_ = read_list<QpkIndexEntry>(index_in, header_.entry_count, QPK_INDEX_ENTRY_SIZE,
                                      read_qpk_index_entry);
  assert(!index_in.failed());
  check_index(entries_, namespaces_, table_sound, table_start, findings);
  return findings.result();
}

const QpkIndexEntry* QpkReader::find(std::string_view ns, std::uint32_t file_id) const {
  const auto wanted = ResourceNamespace::create(ns);
  if (!wanted) return nullptr;
  const auto key = std::pair(*wanted, file_id);
  const auto it = std::ranges::lower_bound(
      entries_, key, {}, [](const QpkIndexEntry& e) { return std::pair(e.ns, e.file_id); });
  if (it == entries_.end() || it->ns != *wanted || it->file_id != file_id) return nullptr;
  return &*it;
}

std::expected<Bytes, DatError> QpkReader::read(std::string_view ns, std::uint32_t file_id) const {
  const auto wanted = ResourceNamespace::create(ns);
  if (!wanted) return std::unexpected(std::move(wanted.error()));
  const QpkIndexEntry* entry = find(ns, file_id);
  if (!entry) return std::unexpected(DatError::not_found(file_id));
  return read(*entry);
}

std::expected<Bytes, DatError> QpkReader::read_stored(const QpkIndexEntry& entry) const {
  assert(&entry >= entries_.data() && &entry < entries_.data() + entries_.size());
  auto stored = read_exact_at(fd_.get(), entry.data_offset, entry.stored_size);
  if (!stored) return std::unexpected(DatError::io(std::move(stored.error())));
  return std::move(*stored);
}

std::expected<Bytes, DatError> QpkReader::read(const QpkIndexEntry& entry) const {
  auto stored = read_stored(entry);
  if (!stored || !entry.compressed()) return stored;
  if (auto checked = check_frame(entry, *stored); !checked) {
    return std::unexpected(std::move(checked.error()));
  }

  Bytes data(entry.uncompressed_size);
  const std::size_t produced =
      ZSTD_decompress(data.data(), data.size(), stored->data(), stored->size());
  if (ZSTD_isError(produced)) {
    if (ZSTD_getErrorCode(produced) == ZSTD_error_dstSize_tooSmall) {
      return std::unexpected(decodes_to_more(entry));
    }
    return std::unexpected(does_not_decode(entry, produced));
  }
  if (produced != data.size()) return std::unexpected(decodes_to(entry, produced));
  return data;
}

std::expected<void, DatError> QpkReader::stream(const QpkIndexEntry& entry,
                                                const QpkDataSink& sink) const {
  if (!entry.compressed()) {
    for (std::uint64_t done = 0; done < entry.stored_size;) {
      const std::size_t size = std::min<std::uint64_t>(STREAM_PIECE_SIZE, entry.stored_size - done);
      auto piece = read_exact_at(fd_.get(), entry.data_offset + done, size);
      if (!piece) return std::unexpected(DatError::io(std::move(piece.error())));
      if (auto taken = sink(*piece); !taken) return taken;
      done += size;
    }
    return {};
  }

  // The frame is held whole, as the frame check needs it; it is no larger than the
  // bytes the file really has for it.
  auto stored = read_stored(entry);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto checked = check_frame(entry, *stored); !checked) return checked;

  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> context(ZSTD_createDCtx(),
                                                                     &ZSTD_freeDCtx);
  if (!context) {
    return std::unexpected(DatError::other("cannot create a zstd decompression context"));
  }
  // One byte of room even for an empty entry, so that a frame that decodes to more
  // is caught rather than stalled.
  Bytes piece(std::clamp<std::size_t>(entry.uncompressed_size, 1, STREAM_PIECE_SIZE));
  ZSTD_inBuffer in{.src = stored->data(), .size = stored->size(), .pos = 0};
  std::uint64_t produced = 0;
  while (true) {
    ZSTD_outBuffer out{.dst = piece.data(), .size = piece.size(), .pos = 0};
    const std::size_t consumed_before = in.pos;
    const std::size_t left = ZSTD_decompressStream(context.get(), &out, &in);
    if (ZSTD_isError(left)) return std::unexpected(does_not_decode(entry, left));
    // The decoder must use input or make output on every turn; a loop that does
    // neither would never end.
    if (left != 0 && out.pos == 0 && in.pos == consumed_before) {
      return std::unexpected(entry_corruption(entry, "zstd frame makes no progress"));
    }
    produced += out.pos;
    if (produced > entry.uncompressed_size) return std::unexpected(decodes_to_more(entry));
    if (out.pos > 0) {
      if (auto taken = sink(ByteSpan(piece).first(out.pos)); !taken) return taken;
    }
    if (left == 0) break;
    // Room left in the output and no input left: the frame stops short.
    if (in.pos == in.size && out.pos < out.size) {
      return std::unexpected(entry_corruption(entry, "zstd frame ends early"));
    }
  }
  if (produced != entry.uncompressed_size) return std::unexpected(decodes_to(entry, produced));
  return {};
}

std::expected<void, DatError> QpkReader::read_raw(std::uint64_t offset,
                                                  std::span<std::uint8_t> out) const {
  if (offset > file_size_ || out.size() > file_size_ - offset) {
    return std::unexpected(DatError::other(fmt::format(
        "bytes {}+{} lie beyond the end of the {}-byte archive", offset, out.size(), file_size_)));
  }
  if (auto filled = common::read_all_at(fd_.get(), out, offset); !filled) {
    return std::unexpected(DatError::io(std::move(filled.error())));
  }
  return {};
}

std::vector<QpkProblem> QpkReader::verify() const {
  std::vector<QpkProblem> problems;
  for (const auto& entry : entries_) {
    auto streamed = stream(entry, [](ByteSpan) -> std::expected<void, DatError> { return {}; });
    if (!streamed) problems.push_back({.entry = &entry, .error = std::move(streamed.error())});
  }
  return problems;
}

}  // namespace qpk
