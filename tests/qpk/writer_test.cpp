// The archive writer: exact bytes of small archives, the order of the index and
// the table, what it refuses, and a random round trip through the reader.
#include "qpk/writer.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <csignal>

#include <map>
#include <random>

#include "qpk/format.hpp"
#include "qpk/reader.hpp"
#include "testing/bytes.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using common::Bytes;
using common::DatError;
using qpk::QpkReader;
using qpk::QpkStreamWriter;
using testing_support::hex;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::to_hex;

// "eor/portal" as its zero-padded 32-byte array.
const std::string kPortalArray =
    "65 6F 72 2F 70 6F 72 74 61 6C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00";
// Ten distinct bytes that the writer stores raw: the single-entry test expects a stored size of 10
// with no zstd flag. Many tests use them as an incompressible payload whose stored size equals its
// length.
const Bytes kTenBytes = hex("00 01 02 03 04 05 06 07 08 09");

// Repeats the pattern 0,1,...,6 over the whole buffer, so zstd shrinks it and the writer stores it
// as a frame. For size 9 the result is 00 01 02 03 04 05 06 00 01.
Bytes compressible(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i % 7);
  return out;
}

// Opens a writer on the path and moves it out of the expected. A failure is reported with the
// writer's own error message.
QpkStreamWriter create(const std::filesystem::path& path) {
  auto writer = QpkStreamWriter::create(path);
  EXPECT_TRUE(writer.has_value()) << writer.error().message();
  return std::move(*writer);
}

// Opens a finished archive for reading, reporting the reader's error message if the open is
// refused.
QpkReader open(const std::filesystem::path& path) {
  auto reader = QpkReader::open(path);
  EXPECT_TRUE(reader.has_value()) << reader.error().message();
  return std::move(*reader);
}

// `finish` takes the writer as an rvalue, so after this call the caller's writer is moved-from and
// must not be used again.
void finish(QpkStreamWriter& writer) {
  const auto finished = std::move(writer).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
}

// With no entries the file is the 24-byte header plus a 4-byte namespace table that holds only a
// zero count.
TEST(QpkStreamWriter, EmptyArchiveIsHeaderAndEmptyTable) {
  ScratchDir dir;
  auto writer = create(dir / "empty.qpk");
  finish(writer);
  // The bytes read: a 4-byte magic, version 2, entry count 0, the 8-byte index offset 0x1C = 28 =
  // 24 + 0 data + 4 table, then the table size 4.
  EXPECT_EQ(to_hex(read_file(dir / "empty.qpk")),
            "51 50 4B 00 02 00 00 00 00 00 00 00 1C 00 00 00 00 00 00 00 04 00 00 00 "
            "00 00 00 00");
  const auto reader = open(dir / "empty.qpk");
  EXPECT_EQ(reader.header(),
            (qpk::QpkHeader{.entry_count = 0, .index_offset = 28, .namespace_table_size = 4}));
  EXPECT_TRUE(reader.namespaces().empty());
  EXPECT_TRUE(reader.entries().empty());
}

TEST(QpkStreamWriter, IncompressibleEntryIsStoredRaw) {
  // Both the plain and the pruned add are run. They must give byte-identical files except for the
  // flags byte of the single index record.
  for (const bool pruned : {false, true}) {
    ScratchDir dir;
    auto writer = create(dir / "one.qpk");
    const auto added = pruned ? writer.add_pruned("eor/portal", 0x01000005, 1, kTenBytes)
                              : writer.add("eor/portal", 0x01000005, 1, kTenBytes);
    ASSERT_TRUE(added.has_value()) << added.error().message();
    finish(writer);
    // Layout: header with entry count 1, index offset 0x4E = 78 and table size 0x2C = 44. Then the
    // 10 raw data bytes at offset 24. Then the table: count 1, a 32-byte name, first entry 0 and
    // entry count 1, so 4 + 40 = 44 and 24 + 10 + 44 = 78. Last comes one index record: name, id
    // 0x01000005 little-endian, type 1, offset 24 as 8 bytes, uncompressed size 10, stored size
    // 10, then a 4-byte flags word, 0 or 4 for pruned.
    const std::string expected =
        "51 50 4B 00 02 00 00 00 01 00 00 00 4E 00 00 00 00 00 00 00 2C 00 00 00 "
        "00 01 02 03 04 05 06 07 08 09 "
        "01 00 00 00 " +
        kPortalArray + " 00 00 00 00 01 00 00 00 " + kPortalArray +
        " 05 00 00 01 01 00 00 00 18 00 00 00 00 00 00 00 0A 00 00 00 0A 00 00 00 " +
        (pruned ? "04" : "00") + " 00 00 00";
    EXPECT_EQ(to_hex(read_file(dir / "one.qpk")), expected) << "pruned " << pruned;
    const auto reader = open(dir / "one.qpk");
    EXPECT_EQ(reader.read("eor/portal", 0x01000005), kTenBytes);
  }
}

// Empty data still takes a place in the data region and gets an index record. It is stored raw,
// with no zstd flag.
TEST(QpkStreamWriter, EmptyDataIsStoredRawWhereItWasAdded) {
  ScratchDir dir;
  auto writer = create(dir / "a.qpk");
  ASSERT_TRUE(writer.add("eor/portal", 1, 1, kTenBytes).has_value());
  ASSERT_TRUE(writer.add("eor/portal", 2, 1, {}).has_value());
  finish(writer);
  const auto reader = open(dir / "a.qpk");
  const auto* empty = reader.find("eor/portal", 2);
  ASSERT_NE(empty, nullptr);
  // The first entry occupies bytes 24 to 33, so the empty one added next starts at 24 + 10 = 34.
  EXPECT_EQ(empty->data_offset, 34u);
  EXPECT_EQ(empty->uncompressed_size, 0u);
  EXPECT_EQ(empty->stored_size, 0u);
  EXPECT_EQ(empty->flags, 0);
  EXPECT_EQ(reader.read(*empty), Bytes{});
}

// The data region is written in add order while the index and the table are sorted, so offsets in
// the index need not ascend.
TEST(QpkStreamWriter, IndexIsSortedByNamespaceThenIdAndDataKeepsAddOrder) {
  ScratchDir dir;
  auto writer = create(dir / "a.qpk");
  // The payloads are 5, 3 and 2 bytes, too short to shrink, so they are stored raw and their
  // offsets follow directly from their lengths.
  const Bytes portal5 = hex("55 55 55 55 01"), cell9 = hex("99 99 02"), portal1 = hex("11 03");
  ASSERT_TRUE(writer.add("eor/portal", 5, 1, portal5).has_value());
  ASSERT_TRUE(writer.add("eor/cell", 9, 0xFD, cell9).has_value());
  ASSERT_TRUE(writer.add("eor/portal", 1, 1, portal1).has_value());
  finish(writer);
  const auto reader = open(dir / "a.qpk");

  const auto rows = reader.namespaces();
  ASSERT_EQ(rows.size(), 2u);
  // "eor/cell" sorts before "eor/portal", so its row is first even though it was added second.
  // Each row points at a contiguous run of the sorted index.
  EXPECT_EQ(rows[0].ns.label(), "eor/cell");
  EXPECT_EQ(std::pair(rows[0].first_entry, rows[0].entry_count), std::pair(0u, 1u));
  EXPECT_EQ(rows[1].ns.label(), "eor/portal");
  EXPECT_EQ(std::pair(rows[1].first_entry, rows[1].entry_count), std::pair(1u, 2u));
  // Each table row is a 32-byte name plus two 4-byte counts, so two namespaces give 4 + 2 * 40 =
  // 84.
  EXPECT_EQ(reader.header().namespace_table_size, 84u);

  struct Expected {
    std::string_view ns;
    std::uint32_t id;
    std::uint32_t type;
    std::uint64_t offset;
  };
  // Offsets follow add order: portal 5 at 24 (5 bytes), cell 9 at 29 (3 bytes), portal 1 at 32.
  // Within "eor/portal", id 1 is listed before id 5.
  const Expected expected[] = {
      {"eor/cell", 9, 0xFD, 29}, {"eor/portal", 1, 1, 32}, {"eor/portal", 5, 1, 24}};
  const auto entries = reader.entries();
  ASSERT_EQ(entries.size(), std::size(expected));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].ns.label(), expected[i].ns) << i;
    EXPECT_EQ(entries[i].file_id, expected[i].id) << i;
    EXPECT_EQ(entries[i].file_type, expected[i].type) << i;
    EXPECT_EQ(entries[i].data_offset, expected[i].offset) << i;
  }
  const Bytes file = read_file(dir / "a.qpk");
  EXPECT_EQ(to_hex(common::ByteSpan(file).subspan(24, 10)), "55 55 55 55 01 99 99 02 11 03");
  // The index starts right after the 10 data bytes and the 84-byte table: 24 + 10 + 84 = 118.
  EXPECT_EQ(reader.header().index_offset, 24u + 10u + 84u);
}

// Duplicate detection is keyed on the (namespace, id) pair, not on the id alone.
TEST(QpkStreamWriter, SameIdUnderTwoNamespacesIsTwoEntries) {
  ScratchDir dir;
  auto writer = create(dir / "a.qpk");
  ASSERT_TRUE(writer.add("eor/portal", 7, 1, hex("01")).has_value());
  ASSERT_TRUE(writer.add("eor/cell", 7, 1, hex("02")).has_value());
  finish(writer);
  const auto reader = open(dir / "a.qpk");
  EXPECT_EQ(reader.read("eor/portal", 7), hex("01"));
  EXPECT_EQ(reader.read("eor/cell", 7), hex("02"));
}

// Pairs added in ascending order, out of order and across namespaces: each add
// either takes a new pair or is refused as a duplicate of one taken before.
TEST(QpkStreamWriter, DuplicatesAreFoundInAnyAddOrder) {
  struct Add {
    std::string_view ns;
    std::uint32_t id;
    bool duplicate;
  };
  struct Case {
    std::string_view name;
    std::vector<Add> adds;
  };
  // The cases mix ascending ids, descending ids, the largest and smallest 32-bit ids, and
  // namespaces interleaved or first met after another went out of order. Each add is labelled with
  // whether it must be refused.
  const Case cases[] = {
      {"ascending ids, then one met before",
       {{"a", 1, false}, {"a", 2, false}, {"a", 0xFFFFFFFF, false}, {"a", 2, true}}},
      {"the same id again at once", {{"a", 0, false}, {"a", 0, true}}},
      {"descending ids are all new",
       {{"a", 9, false}, {"a", 8, false}, {"a", 7, false}, {"a", 8, true}, {"a", 10, false}}},
      {"namespaces interleaved",
       {{"a", 5, false},
        {"b", 1, false},
        {"a", 6, false},
        {"b", 1, true},
        {"b", 5, false},
        {"a", 5, true},
        {"b", 6, false},
        {"b", 6, true}}},
      {"a namespace first met after another went out of order",
       {{"a", 2, false}, {"a", 1, false}, {"b", 1, false}, {"b", 2, false}, {"b", 1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    auto writer = create(dir / "a.qpk");
    // Counts the accepted adds. A refused add must leave no index record, so the finished archive
    // has exactly this many entries.
    std::size_t taken = 0;
    for (const auto& add : c.adds) {
      const auto result = writer.add(add.ns, add.id, 1, kTenBytes);
      EXPECT_EQ(result.has_value(), !add.duplicate) << add.ns << ":" << add.id;
      if (!result) {
        EXPECT_EQ(result.error().kind(), DatError::Kind::DuplicateNamespacedId);
      }
      taken += result.has_value();
    }
    finish(writer);
    EXPECT_EQ(open(dir / "a.qpk").entries().size(), taken);
  }
}

TEST(QpkStreamWriter, DuplicateIsRefusedAndWritesNothing) {
  ScratchDir dir;
  auto writer = create(dir / "a.qpk");
  ASSERT_TRUE(writer.add("eor/portal", 0x0100002A, 1, kTenBytes).has_value());
  // Snapshot of the file on disk after the first add. Refused adds must not change it.
  const Bytes before = read_file(dir / "a.qpk");
  for (const bool pruned : {false, true}) {
    // The repeat uses a different type and data, and the tests below check that the first entry's
    // type 1 and bytes survive.
    const auto again = pruned ? writer.add_pruned("eor/portal", 0x0100002A, 2, hex("FF"))
                              : writer.add("eor/portal", 0x0100002A, 2, hex("FF"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), DatError::Kind::DuplicateNamespacedId);
    // In this message the id is printed as eight upper-case hex digits without a prefix.
    EXPECT_EQ(again.error().message(), "Duplicate namespaced file eor/portal:0100002A detected");
  }
  EXPECT_EQ(read_file(dir / "a.qpk"), before);
  finish(writer);
  const auto reader = open(dir / "a.qpk");
  ASSERT_EQ(reader.entries().size(), 1u);
  EXPECT_EQ(reader.entries()[0].file_type, 1u);
  EXPECT_EQ(reader.read(reader.entries()[0]), kTenBytes);
}

TEST(QpkStreamWriter, InvalidNamespaceIsRefusedAndWritesNothing) {
  ScratchDir dir;
  auto writer = create(dir / "a.qpk");
  // The empty label, 33 bytes (one more than the 32-byte name array holds) and a label with an
  // embedded NUL are refused. A NUL in the zero-padded array could not be told from padding. A
  // label of exactly 32 bytes is accepted in the random test below.
  const std::string labels[] = {"", std::string(33, 'n'), std::string("eor\0x", 5)};
  for (const auto& label : labels) {
    const auto added = writer.add(label, 1, 1, kTenBytes);
    ASSERT_FALSE(added.has_value()) << label;
    EXPECT_EQ(added.error().kind(), DatError::Kind::InvalidNamespace) << label;
  }
  // Nothing past the header reached the file, so no refused add wrote data.
  EXPECT_EQ(read_file(dir / "a.qpk").size(), qpk::QPK_HEADER_SIZE);
}

// A compressible entry is written as exactly the frame that a one-shot ZSTD_compress at level 3
// gives, with the pruned flag kept alongside the zstd flag.
TEST(QpkStreamWriter, CompressibleEntryIsOneLevel3Frame) {
  ScratchDir dir;
  auto writer = create(dir / "a.qpk");
  const Bytes data = compressible(5000);
  ASSERT_TRUE(writer.add_pruned("eor/portal", 0x02000001, 2, data).has_value());
  finish(writer);
  const auto reader = open(dir / "a.qpk");
  const auto& entry = reader.entries()[0];
  EXPECT_EQ(entry.flags, qpk::QPK_FLAG_ZSTD | qpk::QPK_FLAG_PRUNED);
  EXPECT_EQ(entry.uncompressed_size, data.size());

  // Builds the reference frame: allocate the worst-case bound, then shrink to the size
  // ZSTD_compress returned.
  Bytes frame(ZSTD_compressBound(data.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), data.data(), data.size(), 3));
  EXPECT_EQ(entry.stored_size, frame.size());
  const Bytes file = read_file(dir / "a.qpk");
  // The frame sits at offset 24, the start of the data region, with no extra framing around it.
  EXPECT_EQ(Bytes(file.begin() + 24, file.begin() + 24 + static_cast<long>(frame.size())), frame);
  EXPECT_EQ(reader.read(entry), data);
}

// Entries compressed beforehand by QpkCompressor and passed with their flags to add_prepared must
// yield the same file, byte for byte, as add and add_pruned.
TEST(QpkStreamWriter, PreparedEntriesMatchAddedOnes) {
  ScratchDir dir;
  const Bytes big = compressible(3000);
  auto direct = create(dir / "direct.qpk");
  ASSERT_TRUE(direct.add("eor/portal", 1, 1, big).has_value());
  ASSERT_TRUE(direct.add_pruned("eor/portal", 2, 1, kTenBytes).has_value());
  finish(direct);

  auto prepared = create(dir / "prepared.qpk");
  qpk::QpkCompressor compressor;
  const auto frame = compressor.compress(big, "eor/portal", 1);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(prepared.add_prepared("eor/portal", 1, 1, big.size(), *frame, qpk::QPK_FLAG_ZSTD)
                  .has_value());
  // The compressor returns no frame for the ten incompressible bytes. The caller then passes the
  // raw bytes with only the pruned flag, as add_pruned would store them.
  EXPECT_FALSE(compressor.compress(kTenBytes, "eor/portal", 2).has_value());
  ASSERT_TRUE(
      prepared.add_prepared("eor/portal", 2, 1, 10, kTenBytes, qpk::QPK_FLAG_PRUNED).has_value());
  finish(prepared);

  EXPECT_EQ(read_file(dir / "prepared.qpk"), read_file(dir / "direct.qpk"));
}

TEST(QpkStreamWriter, EntryOf4GiBIsRefusedAndWritesNothing) {
  ScratchDir dir;
  auto writer = create(dir / "a.qpk");
  // The check runs before any byte is looked at, so a short frame claiming 4 GiB
  // stands in for the data.
  const auto added = writer.add_prepared("eor/portal", 0x0100002A, 1, std::uint64_t{1} << 32,
                                         kTenBytes, qpk::QPK_FLAG_ZSTD);
  // A size of 1 << 32 = 4294967296 is one past the largest 32-bit value, the limit named in the
  // message.
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().kind(), DatError::Kind::Other);
  // Unlike the duplicate message, this one prints the id with a 0x prefix.
  EXPECT_EQ(added.error().message(),
            "Other error: entry eor/portal:0x0100002A of 4294967296 bytes is too large for an "
            "archive entry (at most 4294967295 bytes)");
  EXPECT_EQ(read_file(dir / "a.qpk").size(), qpk::QPK_HEADER_SIZE);
  // Refusing it did not mark the pair as taken.
  EXPECT_TRUE(writer.add("eor/portal", 0x0100002A, 1, kTenBytes).has_value());
}

TEST(QpkStreamWriter, FileErrors) {
  ScratchDir dir;
  // A missing parent directory fails at open time and is reported as an Io error.
  const auto missing_dir = QpkStreamWriter::create(dir / "no" / "such" / "a.qpk");
  ASSERT_FALSE(missing_dir.has_value());
  EXPECT_EQ(missing_dir.error().kind(), DatError::Kind::Io);
  EXPECT_EQ(missing_dir.error().message(), "IO error: No such file or directory (os error 2)");

  // /dev/full opens but refuses every write, so the failure comes from writing the header and is
  // reported as BinRead with errno 28.
  const auto full = QpkStreamWriter::create("/dev/full");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind(), DatError::Kind::BinRead);
  EXPECT_EQ(full.error().message(), "Binary read error: No space left on device (os error 28)");
}

// Lowers the process's file-size limit for one scope. A write across the limit
// stores what fits and then fails with EFBIG, so a test can make the file system
// refuse at a chosen byte and see partial writes continued.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored while the limit is lowered. Its default action ends the process, and
  // ignoring it makes the over-limit write return EFBIG instead.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the limit first and then the handler, so no write between them runs with the lowered
  // limit and the default signal action.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_handler_);
  }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = nullptr;
};

// Each case places the file-size limit inside a different part of the output. The error kind tells
// which stage failed, and the file must end exactly at the limit.
TEST(QpkStreamWriter, WriteFailuresAreReportedByStage) {
  const std::string too_large = "File too large (os error 27)";
  struct Case {
    std::string_view name;
    std::size_t entries;  // each 100 incompressible bytes
    std::int64_t limit;   // bytes allowed past the end of the data region
    DatError::Kind kind;
  };
  // With one namespace the table is 44 bytes and each index record is 60. The cases cut 50 bytes
  // into the last entry's data, 20 bytes into the table, 30 bytes into the single index record,
  // and 10 records into an index of 2000 records.
  const Case cases[] = {
      {"entry data", 1, -50, DatError::Kind::Io},
      {"namespace table", 1, 20, DatError::Kind::Io},
      {"last index chunk", 1, 44 + 30, DatError::Kind::Io},
      {"index chunk inside the stream", 2000, 44 + 600, DatError::Kind::BinRead},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    auto writer = create(dir / "a.qpk");
    std::mt19937 random(7);
    const auto noise = [&] {
      Bytes data(100);
      for (auto& b : data)
        b = static_cast<std::uint8_t>(random());
      return data;
    };
    // Adds ids 1 to entries - 1 before the limit is set. Id 0 is added under the limit, so the
    // data region holds `entries` records of 100 bytes.
    for (std::uint32_t id = 1; id < c.entries; ++id) {
      ASSERT_TRUE(writer.add("eor/portal", id, 1, noise()).has_value());
    }
    // The limit may be negative; the sum wraps correctly in unsigned arithmetic. For example, 24 +
    // 100 * 1 - 50 = 74 puts the cut halfway through the only entry's data.
    const std::uint64_t allowed = 24 + 100 * c.entries + c.limit;
    std::expected<void, DatError> result;
    {
      FileSizeLimit limit(allowed);
      result = writer.add("eor/portal", 0, 1, noise());
      // The failure may come from the add or, if that data was only buffered, from finish. Either
      // way the first error is the one checked.
      if (result) result = std::move(writer).finish();
    }
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().message();
    EXPECT_NE(result.error().message().find(too_large), std::string::npos)
        << c.name << ": " << result.error().message();
    // The partial write was continued up to the limit.
    EXPECT_EQ(read_file(dir / "a.qpk").size(), allowed) << c.name;
    // A file cut anywhere in these stages must not open as an archive.
    EXPECT_FALSE(QpkReader::open(dir / "a.qpk").has_value()) << c.name;
  }

  // A 10-byte limit is below the 24-byte header, so create itself fails while writing the header.
  FileSizeLimit limit(10);
  ScratchDir dir;
  const auto header = QpkStreamWriter::create(dir / "a.qpk");
  ASSERT_FALSE(header.has_value());
  EXPECT_EQ(header.error().kind(), DatError::Kind::BinRead);
  EXPECT_EQ(header.error().message(), "Binary read error: " + too_large);
}

TEST(QpkStreamWriter, APairStaysTakenAfterItsWriteFails) {
  // Whether the writer still sees ids ascending or has met one out of order, a
  // pair whose data could not be written cannot be added again. An entry of 2 MiB
  // is written at once, so its add is the one that fails.
  for (const bool ascending : {true, false}) {
    // In the descending branch, id 5 after 10 has already broken ascending order before the
    // failing add.
    SCOPED_TRACE(ascending ? "ids ascending" : "ids out of order");
    ScratchDir dir;
    auto writer = create(dir / "a.qpk");
    ASSERT_TRUE(writer.add("eor/portal", 10, 1, kTenBytes).has_value());
    if (!ascending) {
      ASSERT_TRUE(writer.add("eor/portal", 5, 1, kTenBytes).has_value());
    }
    // 2 << 20 random bytes (2 MiB) against a 1 MiB limit: the write of id 20 fails partway and the
    // add returns an Io error.
    Bytes noise(2 << 20);
    std::mt19937 random(3);
    for (auto& b : noise)
      b = static_cast<std::uint8_t>(random());
    {
      FileSizeLimit limit(1 << 20);
      const auto failed = writer.add("eor/portal", 20, 1, noise);
      ASSERT_FALSE(failed.has_value());
      EXPECT_EQ(failed.error().kind(), DatError::Kind::Io) << failed.error().message();
    }
    // An id below it, met after it, makes an ascending writer start keeping a set.
    ASSERT_TRUE(writer.add("eor/portal", 15, 1, kTenBytes).has_value());
    // Id 20 is still refused as a duplicate, even though its data never fully reached the file.
    const auto again = writer.add("eor/portal", 20, 1, kTenBytes);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), DatError::Kind::DuplicateNamespacedId);
  }
}

// Destroying a writer without calling finish leaves a file that the reader rejects.
TEST(QpkStreamWriter, DroppedWriterLeavesAnUnfinishedArchive) {
  ScratchDir dir;
  {
    auto writer = create(dir / "a.qpk");
    ASSERT_TRUE(writer.add("eor/portal", 1, 1, compressible(100)).has_value());
  }
  const Bytes file = read_file(dir / "a.qpk");
  ASSERT_GE(file.size(), 24u);
  // Only the magic and version are set. The entry count, index offset and table size stay zero
  // until finish, and the reader reports the archive as unfinished.
  EXPECT_EQ(to_hex(std::span(file).first(24)),
            "51 50 4B 00 02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  const auto reader = QpkReader::open(dir / "a.qpk");
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), DatError::Kind::Corruption);
  EXPECT_NE(reader.error().message().find("unfinished archive"), std::string::npos)
      << reader.error().message();
}

// Thousands of small entries and a few larger than the write buffer, prepared on
// the side as a conversion's workers prepare them: the archive is the one that
// `add` makes, and every entry reads back from where it was put.
TEST(QpkStreamWriter, ManyPreparedEntriesReadBackThroughTheWriteBuffer) {
  // Fixed seed so the sizes, contents and pruned choices are the same on every run.
  ScratchDir dir;
  std::mt19937 random(99);
  struct Entry {
    std::uint32_t id;
    Bytes data;
    bool pruned;
  };
  std::vector<Entry> entries;
  for (std::uint32_t id = 0; id < 4000; ++id) {
    std::size_t size = random() % 2000;
    // Ids 0, 997, 1994, 2991 and 3988 get 1 MiB to 3 MiB of data. The rest stay under 2000 bytes.
    if (id % 997 == 0) size = (1 << 20) + random() % (2 << 20);
    Bytes data(size);
    // Half the entries use only byte values 0 to 2 so they compress, and the other half are random
    // and are likely stored raw.
    const bool repetitive = random() % 2 == 0;
    for (auto& b : data)
      b = static_cast<std::uint8_t>(repetitive ? random() % 3 : random());
    entries.push_back({id, std::move(data), random() % 4 == 0});
  }

  auto direct = create(dir / "direct.qpk");
  auto prepared = create(dir / "prepared.qpk");
  qpk::QpkCompressor compressor;
  for (const auto& entry : entries) {
    const auto added = entry.pruned ? direct.add_pruned("eor/cell", entry.id, 2, entry.data)
                                    : direct.add("eor/cell", entry.id, 2, entry.data);
    ASSERT_TRUE(added.has_value()) << added.error().message();
    // Mirrors what add does: start from the pruned flag, and only if the compressor returns a
    // frame store that frame and add the zstd flag.
    std::uint8_t flags = entry.pruned ? qpk::QPK_FLAG_PRUNED : 0;
    common::ByteSpan stored = entry.data;
    if (const auto frame = compressor.compress(entry.data, "eor/cell", entry.id)) {
      stored = *frame;
      flags |= qpk::QPK_FLAG_ZSTD;
    }
    const auto put =
        prepared.add_prepared("eor/cell", entry.id, 2, entry.data.size(), stored, flags);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }
  finish(direct);
  finish(prepared);
  // Both writers received the same entries in the same order, so their files must match byte for
  // byte.
  EXPECT_EQ(read_file(dir / "prepared.qpk"), read_file(dir / "direct.qpk"));

  const auto reader = open(dir / "prepared.qpk");
  EXPECT_TRUE(reader.verify().empty());
  ASSERT_EQ(reader.entries().size(), entries.size());
  // Ids ascend in add order, so each entry must start exactly where the previous one's stored
  // bytes ended, beginning at the header size.
  std::uint64_t end = qpk::QPK_HEADER_SIZE;
  for (const auto& entry : entries) {
    const auto* record = reader.find("eor/cell", entry.id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->data_offset, end);
    EXPECT_EQ(record->pruned(), entry.pruned);
    EXPECT_EQ(reader.read(*record), entry.data) << entry.id;
    end += record->stored_size;
  }
  // The data region ends where the namespace table begins, which is the index offset minus the
  // table size.
  EXPECT_EQ(reader.header().index_offset - reader.header().namespace_table_size, end);
}

// Many entries over namespaces that are prefixes of one another, with the index
// long enough to be written in several pieces.
TEST(QpkStreamWriter, RandomArchiveReadsBackEntryForEntry) {
  ScratchDir dir;
  // Fixed seed. The namespaces include "a", "a/b" and "ab", which are prefixes of one another or
  // differ by one byte, plus a label of the full 32 bytes.
  std::mt19937 random(20240613);
  const std::string namespaces[] = {"a",          "a/b",      "ab",
                                    "eor/portal", "eor/cell", std::string(32, '~')};
  struct Added {
    Bytes data;
    std::uint32_t type;
    bool pruned;
    std::uint64_t offset;
  };
  // The std::map orders keys by label bytes, then by id, which is the order the index must have.
  // Walking it in step with entries() therefore checks the sort.
  std::map<std::pair<std::string, std::uint32_t>, Added> added;
  auto writer = create(dir / "random.qpk");
  std::uint64_t end = qpk::QPK_HEADER_SIZE;
  std::vector<std::pair<std::string, std::uint32_t>> add_order;
  while (added.size() < 2500) {
    const std::string& ns = namespaces[random() % std::size(namespaces)];
    const std::uint32_t id = random() % 4000;
    // Skips a pair already taken, so every add here must succeed. The loop stops after 2500
    // distinct pairs.
    if (added.contains({ns, id})) continue;
    Bytes data(random() % 600);
    const bool repetitive = random() % 2 == 0;
    for (auto& b : data)
      b = static_cast<std::uint8_t>(repetitive ? random() % 3 : random());
    const bool pruned = random() % 3 == 0;
    // The type takes the full 32-bit output of the generator, so any value must round-trip.
    const std::uint32_t type = random();
    auto result = pruned ? writer.add_pruned(ns, id, type, data) : writer.add(ns, id, type, data);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    added[{ns, id}] = {std::move(data), type, pruned, 0};
    add_order.push_back({ns, id});
  }
  finish(writer);

  const auto reader = open(dir / "random.qpk");
  EXPECT_TRUE(reader.verify().empty());
  ASSERT_EQ(reader.entries().size(), added.size());
  std::size_t i = 0;
  for (const auto& [key, expected] : added) {
    const auto& entry = reader.entries()[i++];
    ASSERT_EQ(std::pair(std::string(entry.ns.label()), entry.file_id), key);
    EXPECT_EQ(entry.file_type, expected.type);
    EXPECT_EQ(entry.pruned(), expected.pruned);
    // An entry counts as compressed exactly when its stored bytes are fewer than its uncompressed
    // size. Empty data gives 0 and 0, so it is not compressed.
    EXPECT_EQ(entry.compressed(), entry.stored_size < entry.uncompressed_size);
    EXPECT_EQ(reader.read(entry), expected.data);
  }
  // The data region holds the entries back to back in the order they were added.
  for (const auto& [ns, id] : add_order) {
    const auto* entry = reader.find(ns, id);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->data_offset, end);
    end += entry->stored_size;
  }
  EXPECT_EQ(reader.header().index_offset - reader.header().namespace_table_size, end);
  // Each of the six namespaces gets its own row in the table.
  EXPECT_EQ(reader.namespaces().size(), std::size(namespaces));
}

}  // namespace
