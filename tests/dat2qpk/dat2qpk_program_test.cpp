// The dat2qpk program end to end: DAT files built with the DAT writer, the real
// binary run on them, and the archive read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include <fmt/format.h>

#include "dat/database.hpp"
#include "dat/file_type.hpp"
#include "datgen/dat_writer.hpp"
#include "datgen/geometry_builders.hpp"
#include "datgen/motion_builders.hpp"
#include "datgen/sample_dats.hpp"
#include "qpk/reader.hpp"
#include "testing/bytes.hpp"
#include "testing/process.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using testing_support::ProgramRun;
using testing_support::ScratchDir;

// The binary under test is found in the directory the DAT2QPK_BINARY_DIR macro names.
const std::filesystem::path DAT2QPK = std::filesystem::path(DAT2QPK_BINARY_DIR) / "dat2qpk";

// Every entry of a fixture: where it comes from and which profiles keep it.
struct FixtureEntry {
  std::uint32_t id;
  // The type code the archive must record for the id, for the kind of DAT the row goes into.
  std::uint32_t type;
  bool pruned;  // kept by the `pruned` profile
  // Kept by the micro profile. EachProfileKeepsItsEntries also reuses this flag for the portal
  // side of boot with landblock 0xABB4.
  bool micro;
  bool boot;  // kept by `boot` with the default landblock 0xA9B4
};

// Two entries are kept by every profile, and three only by full. The 0xFFFF0001 row carries the
// type 0xFE01.
constexpr FixtureEntry PORTAL_ENTRIES[] = {
    {0x01000001, 0x01, true, false, false},    {0x0E000002, 0x0E, true, true, true},
    {0x0E000007, 0x0E, true, true, true},      {0x0E000003, 0x0E, true, false, false},
    {0x04000001, 0x04, false, false, false},   {0x06000001, 0x06, false, false, false},
    {0xFFFF0001, 0xFE01, false, false, false},
};
// Boot with 0xA9B4 keeps both 0xA9B4 entries below 0x0100 and also 0xA8B3FFFE, which is one lower
// in both bytes of the landblock. It keeps neither 0xA9B40100 nor 0xABB4FFFF.
constexpr FixtureEntry CELL_ENTRIES[] = {
    {0xA9B4FFFF, 0xFE, true, false, true},  {0xA9B4FFFE, 0xFF, true, false, true},
    {0xA9B40100, 0xFD, true, false, false}, {0xABB4FFFF, 0xFE, true, false, false},
    {0xA8B3FFFE, 0xFF, true, false, true},
};
// 7 + 5 = 12, the total every summary reports whatever the profile keeps.
constexpr std::size_t FIXTURE_TOTAL = std::size(PORTAL_ENTRIES) + std::size(CELL_ENTRIES);

// Distinct bytes for each id; some long and repetitive enough to span blocks and
// to be stored compressed. Graphics objects and environment cells get three bytes,
// too few to decode, so that every profile stores them as read.
common::Bytes data_of(std::uint32_t id) {
  const std::uint32_t prefix = id >> 24;
  const std::uint32_t low = id & 0xFFFF;
  // The fixtures' landblock ids have a top byte of 0xA8 or above.
  const bool env_cell = prefix >= 0xA8 && low >= 1 && low <= 0xFFFD;
  const bool decodable_type = prefix == 0x01 || prefix == 0x0D || env_cell;
  // 0x0E000000 is divisible by 7, so 0x0E000002 gets 5 + 2 × 700 = 1405 bytes and 0x0E000007 gets
  // 5.
  const std::size_t size = decodable_type ? 3 : 5 + (id % 7) * 700;
  common::Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    // Byte i takes the id's byte number i % 4, plus i % 13, wrapped to eight bits. The pattern
    // repeats every 52 bytes, which makes the longer entries compressible. For 0x0E000002, byte 3
    // is 0x0E + 3 = 0x11.
    bytes[i] = static_cast<std::uint8_t>((id >> (i % 4 * 8)) + i % 13);
  }
  return bytes;
}

// Returns the path so callers can write and use the DAT in one expression. A failed write is only
// an EXPECT, so the test goes on and fails later against the program.
std::filesystem::path write_dat(const std::filesystem::path& path, std::uint32_t block_size,
                                std::span<const FixtureEntry> entries) {
  datgen::DatWriter writer(block_size);
  for (const auto& entry : entries) {
    // One entry is stored compressed, so that reading expands it.
    if (entry.id == 0x06000001) {
      writer.add_lrs(entry.id, data_of(entry.id));
    } else {
      writer.add(entry.id, data_of(entry.id));
    }
  }
  const auto written = writer.write(path);
  EXPECT_TRUE(written.has_value()) << written.error().message();
  return path;
}

// One archive entry as read back, compared field by field with the defaulted ==.
struct ArchivedEntry {
  std::string ns;
  std::uint32_t id = 0;
  std::uint32_t type = 0;
  bool pruned = false;
  common::Bytes data;

  friend bool operator==(const ArchivedEntry&, const ArchivedEntry&) = default;
};

// Lets gtest print mismatches with the id and type in hex, showing only the data size rather than
// the bytes. std::dec is restored before the size is written.
std::ostream& operator<<(std::ostream& out, const ArchivedEntry& entry) {
  return out << entry.ns << ":" << std::hex << entry.id << " type " << entry.type << std::dec
             << (entry.pruned ? " pruned" : "") << " (" << entry.data.size() << " bytes)";
}

// The archive's entries in the order their data was written. The derived motion
// kinematics asset is left out: its own tests look at it.
std::vector<ArchivedEntry> read_archive(const std::filesystem::path& path) {
  auto reader = qpk::QpkReader::open(path);
  EXPECT_TRUE(reader.has_value()) << reader.error().message();
  // An archive that does not open yields no entries, so the caller's comparison fails as well as
  // the EXPECT here.
  if (!reader) return {};
  std::vector<const qpk::QpkIndexEntry*> records;
  for (const auto& record : reader->entries())
    records.push_back(&record);
  // Sorting by data offset gives the order in which the writer wrote the data, which is the order
  // the tests assert.
  std::ranges::sort(records, {}, &qpk::QpkIndexEntry::data_offset);
  std::vector<ArchivedEntry> entries;
  for (const auto* record : records) {
    // Entries under quillmere/core hold the derived asset and are left out here.
    if (record->ns.label() == "quillmere/core") continue;
    auto data = reader->read(*record);
    EXPECT_TRUE(data.has_value());
    entries.push_back({std::string(record->ns.label()), record->file_id, record->file_type,
                       record->pruned(), data ? std::move(*data) : common::Bytes{}});
  }
  return entries;
}

// Wraps a path in double quotes with no escaping; the expected output below uses this form for the
// scratch paths.
std::string quoted(const std::filesystem::path& path) {
  return fmt::format("\"{}\"", path.string());
}

// Each test gets its own scratch directory, and the program runs with that directory as its
// working directory.
class Dat2Qpk : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return testing_support::run_program(DAT2QPK, args, env, dir_.path(), "DAT2QPK_");
  }
  std::filesystem::path path(const std::string& name) const { return dir_ / name; }
  // Each call rewrites the DAT. Its 1024-byte blocks, against 256 for cell, decide which default
  // namespace the program gives the input.
  std::filesystem::path portal() const {
    return write_dat(path("client_portal.dat"), 1024, PORTAL_ENTRIES);
  }
  std::filesystem::path cell() const {
    return write_dat(path("client_cell_1.dat"), 256, CELL_ENTRIES);
  }

 private:
  ScratchDir dir_;
};

TEST_F(Dat2Qpk, EachProfileKeepsItsEntries) {
  struct Case {
    std::vector<std::string> options;
    std::string_view profile;
    // A member pointer to the flag that decides whether a row is kept.
    bool FixtureEntry::*kept;                    // null: everything
    // Ids kept in addition to the rows whose flag is set.
    std::vector<std::uint32_t> boot_cells = {};  // cell ids kept instead of `kept`
  };
  // Landblock 0x0 under full changes nothing: the result must match the run with no options.
  const Case cases[] = {
      {{}, "Full", nullptr},
      {{"--profile", "full", "--boot-landblock", "0x0"}, "Full", nullptr},
      {{"--profile", "pruned"}, "Pruned", &FixtureEntry::pruned},
      {{"--profile", "micro"}, "Micro", &FixtureEntry::micro},
      {{"--profile", "boot"}, "Boot", &FixtureEntry::boot},
      // Only the low 16 bits count: landblock 0xABB4, two steps east of 0xA9B4.
      {{"--profile", "boot", "--boot-landblock", "0x1ABB4"},
       "Boot",
       &FixtureEntry::micro,
       {0xABB4FFFF}},
  };
  const auto portal_dat = portal();
  const auto cell_dat = cell();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const auto output = path("out.qpk");
    auto args = c.options;
    // The options come first, then the inputs and finally the output path.
    args.insert(args.end(), {portal_dat.string(), cell_dat.string(), output.string()});
    const auto result = run(args);
    ASSERT_EQ(result.status, 0) << result.err;

    // Inputs in command-line order, ids ascending within each.
    std::vector<ArchivedEntry> expected;
    const auto expect = [&](std::string_view ns, std::span<const FixtureEntry> entries) {
      std::vector<ArchivedEntry> kept;
      for (const auto& entry : entries) {
        // A null pointer keeps every row. Otherwise a row stays if its flag is set or its id is
        // listed in boot_cells.
        if (c.kept == nullptr || entry.*c.kept || std::ranges::count(c.boot_cells, entry.id) > 0) {
          // Every entry is expected unpruned and unchanged. The fixture's graphics objects and
          // cells are three bytes, which do not decode, so no profile re-encodes them.
          kept.push_back({std::string(ns), entry.id, entry.type, false, data_of(entry.id)});
        }
      }
      // The archive lists each input's entries in ascending id order, whatever order the table
      // gives.
      std::ranges::sort(kept, {}, &ArchivedEntry::id);
      expected.insert(expected.end(), kept.begin(), kept.end());
    };
    expect("eor/portal", PORTAL_ENTRIES);
    expect("eor/cell", CELL_ENTRIES);
    EXPECT_EQ(read_archive(output), expected);
    // The denominator is always all 12 entries; only the kept count depends on the profile.
    EXPECT_TRUE(result.err.ends_with(fmt::format("Done! Kept {}/{} files (Pruned 0, Profile {})\n",
                                                 expected.size(), FIXTURE_TOTAL, c.profile)))
        << result.err;
  }
}

TEST_F(Dat2Qpk, PrunedReencodingsAreMarkedAndCounted) {
  datgen::GeometryBuilder build(11);
  const auto object = build.gfx_obj({});
  const auto cell_record = build.env_cell({});
  // A graphics object with trailing bytes, an environment cell of the portal kind
  // (0x0D) and one of the cell kind (0xFD), each decodable; one graphics object
  // that is not.
  auto object_with_tail = object.bytes;
  object_with_tail.insert(object_with_tail.end(), {1, 2, 3});
  datgen::DatWriter portal_writer(1024);
  // Three bytes do not decode, so this entry is stored as read and left unmarked.
  portal_writer.add(0x01000010, object_with_tail)
      .add(0x01000011, common::Bytes{1, 2, 3})
      .add(0x0D000001, cell_record.bytes);
  ASSERT_TRUE(portal_writer.write(path("portal.dat")).has_value());
  datgen::DatWriter cell_writer(256);
  // The same cell record in the cell DAT, at an id with low word 0x0101, must be typed 0xFD,
  // whereas the portal copy is typed 0x0D.
  cell_writer.add(0xA9B40101, cell_record.bytes);
  ASSERT_TRUE(cell_writer.write(path("cell.dat")).has_value());
  const auto output = path("out.qpk");

  auto result = run({"--profile", "pruned", path("portal.dat").string(), path("cell.dat").string(),
                     output.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // Portal entries come first because that input is first; within it, ids ascend.
  EXPECT_EQ(read_archive(output), (std::vector<ArchivedEntry>{
                                      {"eor/portal", 0x01000010, 0x01, true, object.pruned},
                                      {"eor/portal", 0x01000011, 0x01, false, {1, 2, 3}},
                                      {"eor/portal", 0x0D000001, 0x0D, true, cell_record.pruned},
                                      {"eor/cell", 0xA9B40101, 0xFD, true, cell_record.pruned},
                                  }));
  // Pruned 3 counts the three decodable entries; the undecodable one is still kept.
  EXPECT_TRUE(result.err.ends_with("Done! Kept 4/4 files (Pruned 3, Profile Pruned)\n"))
      << result.err;

  // Under `full` nothing is re-encoded.
  result = run({path("portal.dat").string(), path("cell.dat").string(), output.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_archive(output), (std::vector<ArchivedEntry>{
                                      {"eor/portal", 0x01000010, 0x01, false, object_with_tail},
                                      {"eor/portal", 0x01000011, 0x01, false, {1, 2, 3}},
                                      {"eor/portal", 0x0D000001, 0x0D, false, cell_record.bytes},
                                      {"eor/cell", 0xA9B40101, 0xFD, false, cell_record.bytes},
                                  }));
  EXPECT_TRUE(result.err.ends_with("Done! Kept 4/4 files (Pruned 0, Profile Full)\n"))
      << result.err;
}

TEST_F(Dat2Qpk, NarratesOnStandardOutputAndSummarisesOnStandardError) {
  const auto portal_dat = portal();
  const auto cell_dat = cell();
  const auto output = path("out.qpk");
  const auto result = run({portal_dat.string(), cell_dat.string(), output.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  // Each input adds an Opening line and a namespace line. The namespace comes from the header's
  // kind, shown as the magic, block size and dataset.
  EXPECT_EQ(result.out,
            "🎨 quillmere-tools: starting the glow-up...\n"
            "Opening " +
                quoted(portal_dat) +
                "...\n"
                "Using namespace 'eor/portal' for " +
                quoted(portal_dat) +
                " (magic=0x00005442, block_size=1024, dataset=1)\n"
                "Opening " +
                quoted(cell_dat) +
                "...\n"
                "Using namespace 'eor/cell' for " +
                quoted(cell_dat) +
                " (magic=0x00005442, block_size=256, dataset=2)\n"
                "Packing 2 DAT input(s) into " +
                quoted(output) +
                "\n"
                "✨ Glow-up complete!\n");
  // Standard error is no terminal here: one plain final line of the bar, nothing else.
  EXPECT_TRUE(result.err.starts_with("  [00:00:0")) << result.err;
  // A full bar of 40 '#' and 12/12 mean every entry of both inputs was processed.
  EXPECT_TRUE(
      result.err.ends_with("] [" + std::string(40, '#') +
                           "] 12/12 (0s) Done! Kept 12/12 files (Pruned 0, Profile Full)\n"))
      << result.err;
  // Exactly one line on standard error, with no escape sequences, because it is not a terminal.
  EXPECT_EQ(std::ranges::count(result.err, '\n'), 1);
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
}

TEST_F(Dat2Qpk, ExplicitNamespacesNameTheEntries) {
  const auto portal_dat = portal();
  const auto cell_dat = cell();
  const auto output = path("out.qpk");

  // Labels take the form label=path, and a label may contain '/'.
  auto result =
      run({"foo=" + portal_dat.string(), "cells/v2=" + cell_dat.string(), output.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Using namespace 'foo' for " + quoted(portal_dat)), std::string::npos);
  const auto entries = read_archive(output);
  ASSERT_EQ(entries.size(), FIXTURE_TOTAL);
  // Every entry of each input is filed under that input's own label.
  EXPECT_EQ(std::ranges::count(entries, "foo", &ArchivedEntry::ns), std::ssize(PORTAL_ENTRIES));
  EXPECT_EQ(std::ranges::count(entries, "cells/v2", &ArchivedEntry::ns), std::ssize(CELL_ENTRIES));

  // The micro and boot rules name eor/portal and eor/cell only.
  for (const std::string profile : {"micro", "boot"}) {
    result = run({"--profile", profile, "foo=" + portal_dat.string(), "bar=" + cell_dat.string(),
                  output.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(read_archive(output), std::vector<ArchivedEntry>{});
    EXPECT_NE(result.err.find("Done! Kept 0/12 files"), std::string::npos) << result.err;
  }
}

TEST_F(Dat2Qpk, RefusedNamespacesEndTheRunBeforeTheArchiveExists) {
  const auto portal_dat = portal();
  const auto copy = path("portal_copy.dat");
  std::filesystem::copy_file(portal_dat, copy);
  const auto cell_dat = cell();
  const auto output = path("out.qpk");
  const std::string long_label(33, 'n');
  struct Case {
    std::vector<std::string> inputs;
    std::string error;
    std::size_t opened;
  };
  // The cases, in order: two portal-kind inputs both default to eor/portal; the same explicit
  // label is given twice; an explicit eor/cell clashes with the cell input's default; a 33-byte
  // label is too long.
  const Case cases[] = {
      {{portal_dat.string(), copy.string()},
       "Error: Validation(\"duplicate namespace 'eor/portal' in dat2qpk inputs\")\n",
       2},
      {{"x=" + portal_dat.string(), "x=" + cell_dat.string()},
       "Error: Validation(\"duplicate namespace 'x' in dat2qpk inputs\")\n",
       2},
      {{"eor/cell=" + portal_dat.string(), cell_dat.string()},
       "Error: Validation(\"duplicate namespace 'eor/cell' in dat2qpk inputs\")\n",
       2},
      {{long_label + "=" + portal_dat.string()},
       "Error: Validation(\"Invalid namespace: namespace label '" + long_label +
           "' exceeds 32 bytes\")\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto args = c.inputs;
    args.push_back(output.string());
    const auto result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.error);
    // No output file is left behind, so the refusal comes before the archive is created.
    EXPECT_FALSE(std::filesystem::exists(output));
    // Every input up to the refused one was opened; the refused one is not named.
    EXPECT_EQ(std::ranges::count(result.out, '\n'), static_cast<std::ptrdiff_t>(2 * c.opened))
        << result.out;
    EXPECT_EQ(result.out.find("Glow-up complete"), std::string::npos);
  }
}

// Standard output stops at the missing input's Opening line, and standard error carries the ENOENT
// text as the DAT open error.
TEST_F(Dat2Qpk, MissingInputIsADatOpenError) {
  const auto portal_dat = portal();
  const auto missing = path("missing.dat");
  const auto result = run({portal_dat.string(), missing.string(), path("out.qpk").string()});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.out.ends_with("Opening " + quoted(missing) + "...\n")) << result.out;
  EXPECT_EQ(result.err, "Error: DatOpen(" + quoted(missing) + ", \"Failed to open file at " +
                            missing.string() + ": No such file or directory (os error 2)\")\n");
  EXPECT_FALSE(std::filesystem::exists(path("out.qpk")));
}

TEST_F(Dat2Qpk, MotionKinematicsComeFromTheInputNamedEorPortal) {
  // One setup pointing at one motion table whose walk cycle (key 7) states no
  // velocity: it is derived from the root motion of its animation, two frames of
  // (0, 1, 0) at 30 frames per second, so 30.
  datgen::DatWriter writer(1024);
  dat::MotionTable table;
  table.id = 0x09000001;
  // The table's default value is carried into the derived asset; 3D000000 appears in the expected
  // bytes.
  table.default_value = 0x3D;
  table.cycles[7] = datgen::motion_data({dat::AnimRef{0x03000001, 0, 0, 30.0f}});
  writer
      .add(0x02000001,
           datgen::setup_model_bytes(datgen::setup_with_motion_table(0x02000001, 0x09000001)))
      .add(0x09000001, datgen::motion_table_bytes(table))
      .add(0x03000001, datgen::animation_bytes(
                           datgen::root_motion_animation(0x03000001, {{0, 1, 0}, {0, 1, 0}})));
  const auto portal_dat = path("client_portal.dat");
  ASSERT_TRUE(writer.write(portal_dat).has_value());
  const auto expected = testing_support::hex(
      "4B544F4D 01000000 01000000 01000002 01000009 01000000 01000009 3D000000 01000000 "
      "07000000 01 0000F041 00000000 00000000");

  struct Case {
    std::string profile;
    std::string input;
    bool derived;
    std::string summary;  // the asset is not among the kept files
  };
  // The derivation is independent of what the profile keeps: micro keeps none of the three entries
  // and still derives the asset. With the label foo, no input is named eor/portal, so nothing is
  // derived.
  const Case cases[] = {
      {"full", portal_dat.string(), true, "Kept 3/3 files (Pruned 0, Profile Full)"},
      {"micro", portal_dat.string(), true, "Kept 0/3 files (Pruned 0, Profile Micro)"},
      {"pruned", "eor/portal=" + portal_dat.string(), true,
       "Kept 1/3 files (Pruned 1, Profile Pruned)"},
      {"full", "foo=" + portal_dat.string(), false, "Kept 3/3 files (Pruned 0, Profile Full)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.input);
    const auto output = path("out.qpk");
    const auto result = run({"--profile", c.profile, c.input, output.string()});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.ends_with(c.summary + "\n")) << result.err;
    auto reader = qpk::QpkReader::open(output);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    // The asset is looked up under the fixed namespace quillmere/core and the fixed id 0x4D4F544B.
    const auto* asset = reader->find("quillmere/core", 0x4D4F544B);
    ASSERT_EQ(asset != nullptr, c.derived);
    if (!asset) continue;
    // The derived asset carries its own type code, 0xFFFFFF01, and is never marked pruned.
    EXPECT_EQ(asset->file_type, 0xFFFFFF01u);
    EXPECT_FALSE(asset->pruned());
    EXPECT_EQ(testing_support::to_hex(reader->read(*asset).value()),
              testing_support::to_hex(expected));
    // Added after every DAT entry.
    for (const auto& entry : reader->entries())
      EXPECT_LE(entry.data_offset, asset->data_offset);
  }
}

// A three-byte setup model fails to parse, and under both full and micro the run ends with status
// 1 and no completion line.
TEST_F(Dat2Qpk, AnUnparsableSetupModelEndsTheRunUnderEveryProfile) {
  datgen::DatWriter writer(1024);
  writer.add(0x02000002, common::Bytes{1, 2, 3});
  const auto portal_dat = path("client_portal.dat");
  ASSERT_TRUE(writer.write(portal_dat).has_value());
  for (const std::string profile : {"full", "micro"}) {
    const auto result = run({"--profile", profile, portal_dat.string(), path("out.qpk").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with(
        "Error: AssetDerivation(\"failed to parse setup model 0x02000002: failed to fill whole "
        "buffer"))
        << result.err;
    EXPECT_EQ(result.out.find("Glow-up complete"), std::string::npos);
  }
}

// A DAT with an empty directory still opens. Its 256-byte blocks give it the eor/cell namespace,
// and the run succeeds with 0/0.
TEST_F(Dat2Qpk, EmptyDirectoryAddsNothing) {
  const auto empty = write_dat(path("empty.dat"), 256, {});
  const auto output = path("out.qpk");
  const auto result = run({empty.string(), output.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("Opening " + quoted(empty) + "...\nUsing namespace 'eor/cell' for " +
                            quoted(empty)),
            std::string::npos)
      << result.out;
  EXPECT_EQ(read_archive(output), std::vector<ArchivedEntry>{});
  EXPECT_TRUE(result.err.ends_with("] 0/0 (0s) Done! Kept 0/0 files (Pruned 0, Profile Full)\n"))
      << result.err;
}

TEST_F(Dat2Qpk, ManyEntriesAreWrittenInAscendingIdOrderWhateverTheThreadCount) {
  // 600 ids make batches of 256, 256 and 88; they are added to the DAT shuffled.
  std::vector<std::uint32_t> ids;
  for (std::uint32_t i = 0; i < 600; ++i)
    ids.push_back(0x0E000000 + i * 37 + (i % 5));
  // Shuffling means the DAT's own order is not ascending, so the ascending archive order must come
  // from the program.
  std::ranges::shuffle(ids, std::mt19937(7));
  datgen::DatWriter writer(1024);
  for (const auto id : ids)
    writer.add(id, data_of(id));
  ASSERT_TRUE(writer.write(path("big.dat")).has_value());
  // Sorted so that the archive can be checked entry by entry against ascending ids.
  std::ranges::sort(ids);

  std::map<std::string, common::Bytes> archives;
  // DAT2QPK_THREADS sets the worker count for each run.
  for (const std::string threads : {"1", "2", "5"}) {
    const auto output = path("big-" + threads + ".qpk");
    const auto result =
        run({"--profile", "pruned", "big=" + path("big.dat").string(), output.string()},
            {{"DAT2QPK_THREADS", threads}});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.ends_with("Done! Kept 600/600 files (Pruned 0, Profile Pruned)\n"));
    const auto entries = read_archive(output);
    ASSERT_EQ(entries.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Under pruned these prefix-0x0E entries are kept unchanged and come out in ascending id
      // order.
      ASSERT_EQ(entries[i], (ArchivedEntry{"big", ids[i], 0x0E, false, data_of(ids[i])}));
    }
    archives[threads] = testing_support::read_file(output);
  }
  // The archives must be identical byte for byte, not just equal in content.
  EXPECT_EQ(archives["1"], archives["2"]);
  EXPECT_EQ(archives["1"], archives["5"]);
}

TEST_F(Dat2Qpk, ArchiveBytesDoNotDependOnThePoolSize) {
  // The sample DATs hold every family, LRS-stored entries and scattered blocks; a
  // third input of large entries, compressible and not, makes batches that end on
  // their byte budget rather than their count.
  const auto portal_dat = path("client_portal.dat");
  const auto cell_dat = path("client_cell_1.dat");
  ASSERT_TRUE(datgen::write_portal_dat({.entries = 400}, {.seed = 3}, portal_dat).has_value());
  ASSERT_TRUE(datgen::write_cell_dat({.entries = 1500}, {.seed = 3}, cell_dat).has_value());
  std::mt19937 random(5);
  datgen::DatWriter large_writer(1024);
  large_writer.scatter(5);
  for (std::uint32_t i = 0; i < 70; ++i) {
    // About 300 KB each. Every third entry is random bytes and the rest use only values 0 to 3,
    // which makes them compressible.
    common::Bytes data(300'000 + random() % 5'000);
    for (auto& b : data)
      b = static_cast<std::uint8_t>(i % 3 == 0 ? random() : random() % 4);
    large_writer.add(0x06000000 + i, std::move(data));
  }
  ASSERT_TRUE(large_writer.write(path("large.dat")).has_value());
  const std::vector<std::string> inputs = {portal_dat.string(), cell_dat.string(),
                                           "large=" + path("large.dat").string()};

  // Under `full` the archive holds every entry exactly as the DATs give it.
  std::vector<ArchivedEntry> everything;
  // The expected archive is built by reading each DAT directly, in the order db->entries() gives;
  // the full archive must reproduce that order.
  for (const auto& [ns, dat_path] :
       {std::pair("eor/portal", portal_dat), std::pair("eor/cell", cell_dat),
        std::pair("large", path("large.dat"))}) {
    auto db = dat::DatDatabase::open(dat_path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    for (const auto& entry : db->entries()) {
      auto data = db->get_file(entry.id);
      ASSERT_TRUE(data.has_value()) << data.error().message();
      everything.push_back({ns, entry.id, dat::DatFileType::from_id_in_dat(entry.id, db->kind()),
                            false, std::move(*data)});
    }
  }

  for (const std::string profile : {"full", "pruned"}) {
    std::map<std::string, common::Bytes> archives;
    for (const std::string threads : {"1", "2", "8"}) {
      SCOPED_TRACE(profile + " with " + threads + " workers");
      const auto output = path(profile + "-" + threads + ".qpk");
      auto args = inputs;
      args.insert(args.begin(), {"--profile", profile});
      args.push_back(output.string());
      const auto result = run(args, {{"DAT2QPK_THREADS", threads}});
      ASSERT_EQ(result.status, 0) << result.err;
      // Content is checked only under full. Pruned archives are compared only with each other
      // across worker counts.
      if (profile == "full") {
        EXPECT_EQ(read_archive(output), everything);
      }
      archives[threads] = testing_support::read_file(output);
    }
    EXPECT_EQ(archives["1"], archives["2"]) << profile;
    EXPECT_EQ(archives["1"], archives["8"]) << profile;
  }
}

TEST_F(Dat2Qpk, AnUnreadableEntryIsSkippedWithAWarningWhenWarningsAreAdmitted) {
  datgen::DatWriter writer(1024);
  writer.add(0x0E000002, data_of(0x0E000002));
  // The directory claims far more bytes than the chain holds.
  writer.add(0x0E000005, data_of(0x0E000005)).declare_size(1 << 20);
  writer.add(0x0E000007, data_of(0x0E000007));
  ASSERT_TRUE(writer.write(path("portal.dat")).has_value());
  const auto output = path("out.qpk");
  const std::vector<std::string> args = {path("portal.dat").string(), output.string()};

  // Errors only by default: nothing but the summary.
  const auto quiet = run(args);
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(std::ranges::count(quiet.err, '\n'), 1) << quiet.err;
  EXPECT_TRUE(quiet.err.ends_with("Done! Kept 2/3 files (Pruned 0, Profile Full)\n"));

  // At warn level there is exactly one warning line, tagged with the program's log target, before
  // the summary.
  const auto warned = run(args, {{"DAT2QPK_LOG", "warn"}, {"DAT2QPK_LOG_STYLE", "never"}});
  ASSERT_EQ(warned.status, 0) << warned.err;
  EXPECT_EQ(std::ranges::count(warned.err, '\n'), 2) << warned.err;
  EXPECT_NE(warned.err.find("[quillmere_tools::dat2qpk] [warning] Failed to read file 0x0E000005 "
                            "from DAT: "),
            std::string::npos)
      << warned.err;
  EXPECT_TRUE(warned.err.ends_with("Done! Kept 2/3 files (Pruned 0, Profile Full)\n"));
  const auto entries = read_archive(output);
  // The unreadable entry is left out, and its neighbours keep their ascending order.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, 0x0E000002u);
  EXPECT_EQ(entries[1].id, 0x0E000007u);
}

// Missing parent directories of the output path are created.
TEST_F(Dat2Qpk, OutputDirectoriesAreCreated) {
  const auto cell_dat = cell();
  const auto output = path("a/b/c/out.qpk");
  const auto result = run({cell_dat.string(), output.string()});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(read_archive(output).size(), std::size(CELL_ENTRIES));

  // A file where a directory should be.
  testing_support::write_file(path("file"), {});
  const auto blocked = run({cell_dat.string(), path("file/out.qpk").string()});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_TRUE(blocked.err.starts_with("Error: Io(Os { code: ")) << blocked.err;
  // Only the banner is printed, so the output directory fails before any input is opened.
  EXPECT_EQ(blocked.out, "🎨 quillmere-tools: starting the glow-up...\n");
}

TEST_F(Dat2Qpk, CommandLineStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view out;  // a part of standard output; empty: nothing at all
    std::string_view err;  // a part of standard error; empty: nothing at all
  };
  // A missing output argument and an unknown profile spelling (profile names are case-sensitive)
  // both give status 2. --help and -V write to standard output and give status 0.
  const Case cases[] = {
      {{"only.dat"}, 2, "", "Usage: dat2qpk"},
      {{"--profile", "Full", "a.dat", "out.qpk"}, 2, "", "{pruned,full,micro,boot}"},
      {{"--help"}, 0, "Usage: dat2qpk", ""},
      {{"-V"}, 0, "quillmere-tools 0.1.0\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto result = run(c.args);
    EXPECT_EQ(result.status, c.status);
    // An empty part must match nothing at all. find("") always succeeds, so for those cases only
    // this equality check does any work.
    if (c.out.empty()) {
      EXPECT_EQ(result.out, "");
    }
    if (c.err.empty()) {
      EXPECT_EQ(result.err, "");
    }
    EXPECT_NE(result.out.find(c.out), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;
  }
}

}  // namespace
