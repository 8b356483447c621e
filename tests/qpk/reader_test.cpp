// The archive reader: lookups, and hostile archives (each made by damaging one
// field of a good archive) refused with an error and never a crash.
#include "qpk/reader.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>
#include <random>

#include <fmt/format.h>

#include "qpk/format.hpp"
#include "qpk/writer.hpp"
#include "testing/bytes.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using common::Bytes;
using common::DatError;
using qpk::QpkReader;
using testing_support::hex;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::write_file;

// Ten raw bytes for eor/cell 9. The structural cases quote its size 10 and its place 24+10 at the
// start of the data region.
const Bytes kCellData = hex("00 01 02 03 04 05 06 07 08 09");
// Ten bytes for the pruned eor/portal 5. It is written last, so it ends the data region where the
// namespace table begins.
const Bytes kPortal5Data = hex("F0 E1 D2 C3 B4 A5 96 87 78 69");

// Repeats 0 1 2 3 4 so that zstd can shrink it. For example, compressible(7) is 00 01 02 03 04 00
// 01.
Bytes compressible(std::size_t size) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i)
    out[i] = static_cast<std::uint8_t>(i % 5);
  return out;
}

// Index order: 0 eor/cell 9 (raw, at 24), 1 eor/portal 1 (zstd, at 34),
// 2 eor/portal 5 (raw, pruned, last in the data region).
Bytes good_archive(const ScratchDir& dir) {
  // The result is a 24-byte header, a data region [24, 66), an 84-byte namespace table at 66 and a
  // 180-byte index at 150, 330 bytes in all. That leaves 42 - 20 = 22 bytes for eor/portal 1's
  // frame.
  auto writer = qpk::QpkStreamWriter::create(dir / "good.qpk");
  EXPECT_TRUE(writer.has_value());
  EXPECT_TRUE(writer->add("eor/cell", 9, 0xFD, kCellData).has_value());
  EXPECT_TRUE(writer->add("eor/portal", 1, 1, compressible(1000)).has_value());
  EXPECT_TRUE(writer->add_pruned("eor/portal", 5, 1, kPortal5Data).has_value());
  // finish takes the writer by rvalue, so it is moved. The file is read back only after it
  // succeeds.
  EXPECT_TRUE(std::move(*writer).finish().has_value());
  return read_file(dir / "good.qpk");
}

// Writes value low byte first over sizeof(T) bytes at `at`. bytes.at throws rather than growing
// the buffer. The widening cast keeps each shift defined for 1- to 8-byte types.
template <class T>
void put(Bytes& bytes, std::uint64_t at, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    bytes.at(at + i) = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

// Reads the little-endian field that put writes. For example, the eight bytes 96 00 00 00 00 00 00
// 00 at 12 give the fixture's index offset of 150.
template <class T>
T get(const Bytes& bytes, std::uint64_t at) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= std::uint64_t{bytes.at(at + i)} << (8 * i);
  return static_cast<T>(value);
}

// Where the parts of an archive are, read from its header.
struct Layout {
  // Offset of the first index record, from the u64 at header offset 12.
  std::uint64_t index;
  // Start of the namespace table, which ends where the index begins.
  std::uint64_t table;
  // Index records are 60 bytes each: a label before byte 32, then id, offset, sizes, flags and
  // reserved bytes 57 to 59. In the fixture record(2) is 150 + 120 = 270.
  std::uint64_t record(std::size_t i) const { return index + 60 * i; }
  // Rows follow the table's 4-byte row count and are 40 bytes each, so row(1) is 66 + 4 + 40 =
  // 110.
  std::uint64_t row(std::size_t i) const { return table + 4 + 40 * i; }
};

Layout layout_of(const Bytes& bytes) {
  const auto index = get<std::uint64_t>(bytes, 12);
  // The table size is the u32 at 20, and the table sits that many bytes before the index: 150 - 84
  // = 66 for the fixture.
  return {.index = index, .table = index - get<std::uint32_t>(bytes, 20)};
}

// Field offsets inside a QpkIndexEntry and a QpkNamespaceRange.
constexpr std::uint64_t kId = 32, kOffset = 40, kUncompressed = 48, kStored = 52, kFlags = 56;
// In a 40-byte row the first 32 bytes are the label, then the u32 index of the row's first entry
// and the u32 count of its entries.
constexpr std::uint64_t kFirst = 32, kCount = 36;

// A sink that appends every piece to `out`.
qpk::QpkDataSink collect_into(Bytes& out) {
  // Captures out by reference, so out must outlive every call of the sink. The empty expected lets
  // the reader go on to its next piece.
  return [&out](common::ByteSpan piece) -> std::expected<void, DatError> {
    out.insert(out.end(), piece.begin(), piece.end());
    return {};
  };
}

// Each call overwrites damaged.qpk, so one scratch directory serves every case of a loop.
std::expected<QpkReader, DatError> open_damaged(const ScratchDir& dir, const Bytes& bytes) {
  write_file(dir / "damaged.qpk", bytes);
  return QpkReader::open(dir / "damaged.qpk");
}

// One way to spoil the fixture. apply edits a copy given the undamaged layout, and the reader must
// fail with kind and a message containing message.
struct Damage {
  std::string_view name;
  std::function<void(Bytes&, const Layout&)> apply;
  DatError::Kind kind;
  std::string_view message;  // a part of the error's message
};

TEST(QpkReader, RefusesDamagedStructure) {
  using K = DatError::Kind;
  // Each case damages one field and names the first fault that open reports. Several messages
  // quote the fixture's numbers, such as 430 for 330 + 100, or 257698037700 for 4294967295 records
  // of 60 bytes.
  const Damage cases[] = {
      {"shorter than a header", [](Bytes& b, const Layout&) { b.resize(20); }, K::Corruption,
       "truncated archive: 20 bytes, shorter than the 24-byte header"},
      {"index cut short", [](Bytes& b, const Layout&) { b.pop_back(); }, K::Corruption,
       "an index of 3 entries needs 180 bytes, but 179 bytes follow"},
      {"magic", [](Bytes& b, const Layout&) { b[0] = 'X'; }, K::InvalidMagic,
       "Invalid magic for format: QPK archive expected, found 58 50 4B 00"},
      {"version", [](Bytes& b, const Layout&) { put<std::uint32_t>(b, 4, 3); },
       K::UnsupportedVersion, "Unsupported version: 3"},
      {"provisional header",
       [](Bytes& b, const Layout&) {
         // Entry count, index offset and table size all zero together are reported as an
         // unfinished archive rather than as a bad offset.
         put<std::uint32_t>(b, 8, 0);
         put<std::uint64_t>(b, 12, 0);
         put<std::uint32_t>(b, 20, 0);
       },
       K::Corruption, "unfinished archive"},
      {"index offset beyond the file",
       [](Bytes& b, const Layout&) { put<std::uint64_t>(b, 12, b.size() + 100); }, K::Corruption,
       "index offset 430 lies beyond the end of the 330-byte archive"},
      {"huge entry count", [](Bytes& b, const Layout&) { put<std::uint32_t>(b, 8, 0xFFFFFFFF); },
       K::Corruption, "an index of 4294967295 entries needs 257698037700 bytes"},
      {"table size not a row multiple",
       [](Bytes& b, const Layout&) { put<std::uint32_t>(b, 20, 45); }, K::Corruption,
       "namespace table size 45 is not 4 plus a multiple of 40 bytes"},
      {"table reaching into the header",
       [](Bytes& b, const Layout&) { put<std::uint32_t>(b, 20, 4 + 40 * 100); }, K::Corruption,
       "leaves no room for the header and a 4004-byte namespace table"},
      {"row count", [](Bytes& b, const Layout& at) { put<std::uint32_t>(b, at.table, 3); },
       K::Corruption, "namespace table declares 3 rows, but its size holds 2"},
      {"row run not contiguous",
       [](Bytes& b, const Layout& at) { put<std::uint32_t>(b, at.row(1) + kFirst, 2); },
       K::Corruption, "row 1 ('eor/portal') covers entries 2+2, expected a non-empty run from 1"},
      {"rows covering too few entries",
       [](Bytes& b, const Layout& at) { put<std::uint32_t>(b, at.row(1) + kCount, 1); },
       K::Corruption, "namespace table covers 2 entries, but the index holds 3"},
      {"rows out of order",
       [](Bytes& b, const Layout& at) {
         // Only the 32-byte labels trade places while the first and count fields stay. Row 1 now
         // names eor/cell, which sorts before the eor/portal label now in row 0.
         std::swap_ranges(b.begin() + at.row(0), b.begin() + at.row(0) + 32, b.begin() + at.row(1));
       },
       K::Corruption, "row 1 ('eor/cell') is not after the row before it"},
      {"row label with bytes after its end",
       [](Bytes& b, const Layout& at) { b[at.row(0) + 20] = 'x'; }, K::Corruption,
       "row 0 holds no valid namespace label"},
      {"record outside its namespace's run",
       [](Bytes& b, const Layout& at) { b[at.record(0)] = 'f'; }, K::Corruption,
       "index record 0 (for/cell:0x00000009) lies in the run of namespace 'eor/cell'"},
      {"unsorted index",
       [](Bytes& b, const Layout& at) {
         // Swaps the whole records 1 and 2, so eor/portal 5 now precedes eor/portal 1 and record 2
         // is the one found out of order.
         std::swap_ranges(b.begin() + at.record(1), b.begin() + at.record(2),
                          b.begin() + at.record(2));
       },
       K::Corruption, "index record 2 (eor/portal:0x00000001): out of order"},
      {"duplicate record",
       [](Bytes& b, const Layout& at) { put<std::uint32_t>(b, at.record(2) + kId, 1); },
       K::Corruption, "index record 2 (eor/portal:0x00000001): same namespace and id"},
      {"unknown flag", [](Bytes& b, const Layout& at) { b[at.record(0) + kFlags] = 0x02; },
       K::Corruption, "index record 0 (eor/cell:0x00000009): unknown flags 0x02"},
      {"reserved byte", [](Bytes& b, const Layout& at) { b[at.record(0) + 57] = 1; }, K::Corruption,
       "reserved fields are not zero"},
      {"reserved u16", [](Bytes& b, const Layout& at) { b[at.record(0) + 59] = 1; }, K::Corruption,
       "reserved fields are not zero"},
      {"raw entry with two sizes",
       [](Bytes& b, const Layout& at) { put<std::uint32_t>(b, at.record(0) + kStored, 9); },
       K::Corruption, "stored raw, but its stored size 9 differs from its size 10"},
      {"data inside the header",
       [](Bytes& b, const Layout& at) { put<std::uint64_t>(b, at.record(0) + kOffset, 20); },
       K::Corruption, "stored bytes 20+10 lie outside the data region [24, "},
      {"data running into the table",
       [](Bytes& b, const Layout& at) {
         // Offset 66 - 5 = 61 puts the 10 bytes at 61 to 71, past the table's start at 66.
         put<std::uint64_t>(b, at.record(2) + kOffset, at.table - 5);
       },
       K::Corruption, "index record 2 (eor/portal:0x00000005): stored bytes"},
      {"data offset that wraps around",
       [](Bytes& b, const Layout& at) {
         // Offset 2^64 - 6 plus size 10 wraps round to 4 in 64-bit arithmetic. The expected
         // refusal shows the range is not judged by that wrapped sum.
         put<std::uint64_t>(b, at.record(2) + kOffset, 0xFFFFFFFFFFFFFFFA);
       },
       K::Corruption, "lie outside the data region"},
      {"overlapping data",
       [](Bytes& b, const Layout& at) { put<std::uint64_t>(b, at.record(2) + kOffset, 29); },
       K::Corruption, "stored bytes of eor/cell:0x00000009 and eor/portal:0x00000005 overlap"},
  };
  ScratchDir dir;
  const Bytes good = good_archive(dir);
  ASSERT_EQ(good.size(), 330u);  // the messages above quote the fixture's layout
  for (const auto& c : cases) {
    Bytes bytes = good;
    // The layout comes from the undamaged bytes, so cases that break the header or shorten the
    // file still get true record and row offsets.
    c.apply(bytes, layout_of(good));
    const auto reader = open_damaged(dir, bytes);
    // Stops the test at the first case that opens, since reader.error() is not available then.
    ASSERT_FALSE(reader.has_value()) << c.name;
    EXPECT_EQ(reader.error().kind(), c.kind) << c.name << ": " << reader.error().message();
    // Messages are matched as substrings, so each case pins down only the words naming its fault.
    EXPECT_NE(reader.error().message().find(c.message), std::string::npos)
        << c.name << ": " << reader.error().message();
  }
}

TEST(QpkReader, LooksUpEntries) {
  ScratchDir dir;
  good_archive(dir);
  auto opened = QpkReader::open(dir / "good.qpk");
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  const auto& reader = *opened;

  const auto* portal5 = reader.find("eor/portal", 5);
  ASSERT_NE(portal5, nullptr);
  EXPECT_TRUE(portal5->pruned());
  EXPECT_EQ(reader.read(*portal5), kPortal5Data);
  EXPECT_EQ(reader.read("eor/portal", 1), compressible(1000));
  EXPECT_EQ(reader.find("eor/portal", 9), nullptr);
  // Namespaces match only exactly: a trailing slash or an empty name finds nothing.
  EXPECT_EQ(reader.find("eor/portal/", 5), nullptr);
  EXPECT_EQ(reader.find("", 5), nullptr);
  // A missing id is NotFound, while an empty namespace is refused as InvalidNamespace.
  EXPECT_EQ(reader.read("eor/portal", 9).error().kind(), DatError::Kind::NotFound);
  EXPECT_EQ(reader.read("", 9).error().kind(), DatError::Kind::InvalidNamespace);

  const auto portal_entries = reader.entries(reader.namespaces()[1]);
  ASSERT_EQ(portal_entries.size(), 2u);
  // The span from entries() refers to the reader's own index, since its second element is the very
  // object that find returned.
  EXPECT_EQ(&portal_entries[1], portal5);

  // A path that does not exist fails as PathError, not as Corruption.
  const auto missing = QpkReader::open(dir / "missing.qpk");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatError::Kind::PathError);
}

// Damage that only reading the entry can find.
TEST(QpkReader, RefusesEntriesThatDoNotDecode) {
  // Each fault leaves the index well formed, so open accepts the file and only verify, which reads
  // every entry, reports it.
  const Damage cases[] = {
      {"frame declaring another size",
       [](Bytes& b, const Layout& at) {
         // The frame itself states 1000 bytes; the index now claims 1001.
         put<std::uint32_t>(b, at.record(1) + kUncompressed, 1001);
       },
       DatError::Kind::Corruption,
       "Corruption detected: entry eor/portal:0x00000001: zstd frame declares 1000 bytes, the "
       "index 1001"},
      {"raw bytes marked as a frame",
       [](Bytes& b, const Layout& at) { b[at.record(0) + kFlags] = qpk::QPK_FLAG_ZSTD; },
       DatError::Kind::Corruption, "entry eor/cell:0x00000009: stored bytes are not a zstd frame"},
      {"frame cut short",
       [](Bytes& b, const Layout& at) {
         // Dropping the frame's last 3 bytes keeps the range inside the data region, so open still
         // succeeds, but the frame no longer decodes.
         put<std::uint32_t>(b, at.record(1) + kStored,
                            get<std::uint32_t>(b, at.record(1) + kStored) - 3);
       },
       DatError::Kind::Corruption,
       "entry eor/portal:0x00000001: stored bytes are not a zstd frame"},
  };
  ScratchDir dir;
  const Bytes good = good_archive(dir);
  for (const auto& c : cases) {
    Bytes bytes = good;
    c.apply(bytes, layout_of(good));
    auto reader = open_damaged(dir, bytes);
    ASSERT_TRUE(reader.has_value()) << c.name << ": " << reader.error().message();
    const auto problems = reader->verify();
    // Exactly one problem per case, since each case damages a single entry.
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_EQ(problems[0].error.kind(), c.kind) << c.name;
    EXPECT_NE(problems[0].error.message().find(c.message), std::string::npos)
        << c.name << ": " << problems[0].error.message();
  }
}

// A frame that does not state its content size must still decode to exactly the
// indexed size, and may not make the reader allocate more than it could hold.
TEST(QpkReader, ChecksFramesWithoutContentSize) {
  const Bytes data = compressible(4000);
  Bytes frame(ZSTD_compressBound(data.size()));
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // With the content-size flag off, the frame header carries no size, so only the index's size can
  // bound what the reader produces.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  frame.resize(ZSTD_compress2(context, frame.data(), frame.size(), data.data(), data.size()));
  ZSTD_freeCCtx(context);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);

  struct Case {
    std::uint64_t indexed_size;
    std::string_view message;  // empty: reads back
  };
  // 4000 matches the data. 4001 leaves the output one byte short. With 3999 the frame yields more
  // than allowed. 0xFFFFFFF0 is 4294967280, a claim the reader refuses outright.
  const Case cases[] = {
      {4000, ""},
      {4001, "zstd frame decodes to 4000 bytes, not 4001"},
      {3999, "zstd frame decodes to more than 3999 bytes"},
      {0xFFFFFFF0, "the index claims 4294967280 bytes from a"},
  };
  for (const auto& c : cases) {
    // A fresh directory per case, so each archive holds just the one entry.
    ScratchDir dir;
    auto writer = qpk::QpkStreamWriter::create(dir / "a.qpk");
    ASSERT_TRUE(writer.has_value());
    // Takes already compressed bytes together with the size to index, so the index can be made to
    // disagree with the frame.
    ASSERT_TRUE(writer->add_prepared("eor/portal", 1, 1, c.indexed_size, frame, qpk::QPK_FLAG_ZSTD)
                    .has_value());
    ASSERT_TRUE(std::move(*writer).finish().has_value());
    auto reader = QpkReader::open(dir / "a.qpk");
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    const auto read = reader->read("eor/portal", 1);
    Bytes streamed_data;
    // Stream runs in every case so its outcome can be set against read's.
    const auto streamed = reader->stream(reader->entries()[0], collect_into(streamed_data));
    if (c.message.empty()) {
      EXPECT_EQ(read, data);
      EXPECT_TRUE(streamed.has_value()) << streamed.error().message();
      EXPECT_EQ(streamed_data, data);
      continue;
    }
    ASSERT_FALSE(read.has_value()) << c.indexed_size;
    EXPECT_EQ(read.error().kind(), DatError::Kind::Corruption);
    EXPECT_NE(read.error().message().find(c.message), std::string::npos) << read.error().message();
    // Streaming applies the same checks, whether or not it delivered pieces first.
    ASSERT_FALSE(streamed.has_value()) << c.indexed_size;
    // Both paths must fail with the identical message, not just the same kind.
    EXPECT_EQ(streamed.error().message(), read.error().message());
  }
}

TEST(QpkReader, VerifyReportsEveryBrokenEntry) {
  ScratchDir dir;
  Bytes bytes = good_archive(dir);
  const Layout at = layout_of(bytes);
  // eor/cell's raw bytes now claim to be a zstd frame.
  bytes[at.record(0) + kFlags] = qpk::QPK_FLAG_ZSTD;
  // eor/portal 1's frame holds 1000 bytes; the index now says 999. verify must report both, in
  // index order, and leave the sound eor/portal 5 out.
  put<std::uint32_t>(bytes, at.record(1) + kUncompressed, 999);
  auto reader = open_damaged(dir, bytes);
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  const auto problems = reader->verify();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_EQ(problems[0].entry, &reader->entries()[0]);
  EXPECT_EQ(problems[1].entry, &reader->entries()[1]);
}

// Every byte of a good archive, inverted in turn: the archive is refused, or each
// entry reads back as exactly its indexed size or fails with an error.
TEST(QpkReader, SurvivesEveryInvertedByte) {
  ScratchDir dir;
  const Bytes good = good_archive(dir);
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bytes = good;
    // XOR with 0xFF flips every bit of one byte, giving 330 damaged files in turn.
    bytes[i] ^= 0xFF;
    auto reader = open_damaged(dir, bytes);
    if (!reader) {
      const auto kind = reader.error().kind();
      EXPECT_TRUE(kind == DatError::Kind::Corruption || kind == DatError::Kind::InvalidMagic ||
                  kind == DatError::Kind::UnsupportedVersion)
          << i << ": " << reader.error().debug();
      continue;
    }
    for (const auto& entry : reader->entries()) {
      const auto data = reader->read(entry);
      if (data) {
        // Failures are allowed, but any read that succeeds must give exactly the indexed size.
        EXPECT_EQ(data->size(), entry.uncompressed_size) << i;
      }
    }
  }
}

// Structural faults reported one by one by `check`, from an archive that open
// refuses at the first.
struct CheckDamage {
  std::string_view name;
  std::function<void(Bytes&, const Layout&)> apply;
  std::vector<std::string_view> messages;  // a part of each problem, in order
  std::uint64_t data_bytes;                // of the entries that still read back
};

// check hands each problem to the callback as it finds it. This gathers them and passes check's
// own result back through out.
std::vector<qpk::QpkProblem> checked_problems(const std::filesystem::path& path,
                                              std::expected<qpk::QpkCheckSummary, DatError>& out) {
  std::vector<qpk::QpkProblem> problems;
  out = QpkReader::check(path, [&](const qpk::QpkProblem& p) { problems.push_back(p); });
  return problems;
}

TEST(QpkReader, CheckReportsEveryFault) {
  // data_bytes adds the sizes of entries that still read. The intact case gives 10 + 1000 + 10. In
  // the third case eor/portal 5 lies outside the data region, leaving 10 + 1000.
  const CheckDamage cases[] = {
      {"intact", [](Bytes&, const Layout&) {}, {}, 10 + 1000 + 10},
      {"provisional header",
       [](Bytes& b, const Layout&) {
         put<std::uint32_t>(b, 8, 0);
         put<std::uint64_t>(b, 12, 0);
         put<std::uint32_t>(b, 20, 0);
       },
       {"Corruption detected: unfinished archive: the header is still the provisional one"},
       0},
      {"faults in three records, the table still sound",
       [](Bytes& b, const Layout& at) {
         // One fault in each record: check reports all three, where open stops at the first.
         b[at.record(0) + kFlags] = 0x02;
         b[at.record(1) + 57] = 1;
         put<std::uint64_t>(b, at.record(2) + kOffset, 0xFFFFFFFFFFFFFFFA);
       },
       {"index record 0 (eor/cell:0x00000009): unknown flags 0x02",
        "index record 1 (eor/portal:0x00000001): reserved fields are not zero",
        "index record 2 (eor/portal:0x00000005): stored bytes 18446744073709551610+10 lie outside"},
       10 + 1000},
      {"a bad row count and a misplaced run",
       [](Bytes& b, const Layout& at) {
         // Both table faults are reported. The index itself is intact, so every entry still reads
         // and all 1020 bytes count.
         put<std::uint32_t>(b, at.table, 7);
         put<std::uint32_t>(b, at.row(1) + kFirst, 5);
       },
       {"namespace table declares 7 rows, but its size holds 2",
        "row 1 ('eor/portal') covers entries 5+2, expected a non-empty run from 1"},
       10 + 1000 + 10},
      {"one range swallowing two others, and a frame that does not decode",
       [](Bytes& b, const Layout& at) {
         // eor/portal 5 at 24 with 30 raw bytes spans 24 to 54. That covers all of eor/cell (24 to
         // 34) and the start of eor/portal 1 (34 to 56), hence two overlap reports.
         put<std::uint64_t>(b, at.record(2) + kOffset, 24);
         put<std::uint32_t>(b, at.record(2) + kStored, 30);
         put<std::uint32_t>(b, at.record(2) + kUncompressed, 30);
         // On top of that, eor/portal 1's frame no longer matches its index, so the 40 bytes left
         // are eor/cell's 10 and the enlarged eor/portal 5's 30.
         put<std::uint32_t>(b, at.record(1) + kUncompressed, 999);
       },
       {"stored bytes of eor/cell:0x00000009 and eor/portal:0x00000005 overlap",
        "stored bytes of eor/portal:0x00000005 and eor/portal:0x00000001 overlap",
        "entry eor/portal:0x00000001: zstd frame declares 1000 bytes, the index 999"},
       10 + 30},
  };
  ScratchDir dir;
  const Bytes good = good_archive(dir);
  for (const auto& c : cases) {
    Bytes bytes = good;
    c.apply(bytes, layout_of(good));
    write_file(dir / "damaged.qpk", bytes);
    std::expected<qpk::QpkCheckSummary, DatError> summary;
    const auto problems = checked_problems(dir / "damaged.qpk", summary);
    // check itself succeeds on a readable file even when it finds faults. The faults arrive
    // through the callback and the summary's count.
    ASSERT_TRUE(summary.has_value()) << c.name << ": " << summary.error().message();
    EXPECT_EQ(summary->problems, problems.size()) << c.name;
    EXPECT_EQ(summary->data_bytes, c.data_bytes) << c.name;
    ASSERT_EQ(problems.size(), c.messages.size()) << c.name;
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_NE(problems[i].error.message().find(c.messages[i]), std::string::npos)
          << c.name << ": " << problems[i].error.message();
    }
  }
}

// Whatever byte is damaged, `check` finds no problem exactly when `open` and
// `verify` find none, and its first problem is the one `open` stops at.
TEST(QpkReader, CheckAgreesWithOpenAndVerify) {
  ScratchDir dir;
  const Bytes good = good_archive(dir);
  // Over all 330 single-byte inversions, check must report open's error first whenever open
  // refuses. Otherwise it must report exactly verify's list, message for message.
  for (std::size_t i = 0; i < good.size(); ++i) {
    Bytes bytes = good;
    bytes[i] ^= 0xFF;
    write_file(dir / "damaged.qpk", bytes);
    std::expected<qpk::QpkCheckSummary, DatError> summary;
    const auto problems = checked_problems(dir / "damaged.qpk", summary);
    ASSERT_TRUE(summary.has_value()) << i << ": " << summary.error().message();
    const auto reader = QpkReader::open(dir / "damaged.qpk");
    if (!reader) {
      ASSERT_FALSE(problems.empty()) << i;
      EXPECT_EQ(problems[0].error.message(), reader.error().message()) << i;
      continue;
    }
    const auto read_back = reader->verify();
    ASSERT_EQ(problems.size(), read_back.size()) << i;
    for (std::size_t k = 0; k < problems.size(); ++k) {
      EXPECT_EQ(problems[k].error.message(), read_back[k].error.message()) << i;
    }
  }

  // A missing file makes check itself fail with PathError instead of reporting a problem.
  const auto missing = QpkReader::check(dir / "missing.qpk", [](const qpk::QpkProblem&) {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DatError::Kind::PathError);
}

// A large entry arrives in bounded pieces, in order; a sink's error ends the read.
TEST(QpkReader, StreamsInBoundedPieces) {
  ScratchDir dir;
  // 300 KiB + 7 is 307207 bytes, which needs at least three pieces of at most 131072 bytes. The
  // test expects exactly three.
  const Bytes big = compressible(300 * 1024 + 7);
  // Bytes that zstd cannot shrink, so the entry is stored raw.
  const Bytes raw = [] {
    // A fixed seed gives the same bytes on every run.
    std::mt19937 random(7);
    Bytes out(300 * 1024 + 7);
    for (auto& byte : out)
      byte = static_cast<std::uint8_t>(random());
    return out;
  }();
  auto writer = qpk::QpkStreamWriter::create(dir / "big.qpk");
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writer->add("eor/portal", 1, 1, big).has_value());
  ASSERT_TRUE(writer->add("eor/portal", 2, 1, raw).has_value());
  ASSERT_TRUE(std::move(*writer).finish().has_value());
  auto reader = QpkReader::open(dir / "big.qpk");
  ASSERT_TRUE(reader.has_value()) << reader.error().message();
  ASSERT_TRUE(reader->entries()[0].compressed());
  // These two asserts make sure the test covers both the decompressing and the raw stream paths.
  ASSERT_FALSE(reader->entries()[1].compressed());

  for (const auto& [entry, data] :
       {std::pair(&reader->entries()[0], &big), std::pair(&reader->entries()[1], &raw)}) {
    Bytes joined;
    std::size_t pieces = 0;
    const auto streamed =
        reader->stream(*entry, [&](common::ByteSpan piece) -> std::expected<void, DatError> {
          EXPECT_LE(piece.size(), 128u * 1024);
          ++pieces;
          joined.insert(joined.end(), piece.begin(), piece.end());
          return {};
        });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().message();
    EXPECT_EQ(joined, *data);
    EXPECT_EQ(pieces, 3u);

    pieces = 0;
    // A sink that fails at once: stream must return its error unchanged and offer no second piece.
    const auto stopped =
        reader->stream(*entry, [&](common::ByteSpan) -> std::expected<void, DatError> {
          ++pieces;
          return std::unexpected(DatError::other("sink full"));
        });
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().message(), "Other error: sink full");
    EXPECT_EQ(pieces, 1u);
  }
}

// Raw reads give the file's bytes as they are, up to its last byte and no further.
TEST(QpkReader, ReadsRawBytes) {
  ScratchDir dir;
  auto writer = qpk::QpkStreamWriter::create(dir / "a.qpk");
  ASSERT_TRUE(writer.has_value());
  // 5000 bytes of the value 7. The archive's exact size is then taken from the file on disk.
  ASSERT_TRUE(writer->add("eor/portal", 1, 1, Bytes(5000, 7)).has_value());
  ASSERT_TRUE(std::move(*writer).finish().has_value());
  const Bytes file = read_file(dir / "a.qpk");
  const auto reader = QpkReader::open(dir / "a.qpk");
  ASSERT_TRUE(reader.has_value());

  Bytes whole(file.size());
  // read_raw fills the span from the given file offset, so a file-sized span at 0 returns the
  // whole archive, header included.
  ASSERT_TRUE(reader->read_raw(0, whole).has_value());
  EXPECT_EQ(whole, file);
  Bytes tail(7);
  ASSERT_TRUE(reader->read_raw(file.size() - 7, tail).has_value());
  EXPECT_EQ(tail, Bytes(file.end() - 7, file.end()));
  // An empty read exactly at the end succeeds, since the range ends at and not past the last byte.
  EXPECT_TRUE(reader->read_raw(file.size(), std::span<std::uint8_t>()).has_value());

  // Three ways past the end. size - 6 with 7 bytes runs one byte over, size + 1 starts past the
  // end, and ~0 plus 7 wraps round to 6.
  for (const std::uint64_t offset : {file.size() - 6, file.size() + 1, ~std::uint64_t{0}}) {
    const auto past = reader->read_raw(offset, tail);
    ASSERT_FALSE(past.has_value()) << offset;
    EXPECT_EQ(past.error().message(),
              fmt::format("Other error: bytes {}+7 lie beyond the end of the {}-byte archive",
                          offset, file.size()));
  }
}

}  // namespace
