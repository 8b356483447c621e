// Pipeline pieces that need no DAT: namespace choice, manifests by profile, the
// pool's size, how entries are cut into batches and how one is prepared.
#include <gtest/gtest.h>

#include "dat2qpk/pipeline.hpp"

#include <zstd.h>

#include <vector>

#include "qpk/format.hpp"

namespace {

using dat::DatKind;

// The DAT kind decides first, so a portal DAT named after cells still maps to portal. Otherwise
// only the file name's stem is searched, case-insensitively, for "cell": "x/ACCELL" matches, but
// the directory "cell.dat" in "cell.dat/portal.dat" does not. Anything without a match falls back
// to portal.
TEST(DefaultNamespace, ByKindThenByFileName) {
  struct Case {
    DatKind kind;
    std::string path;
    std::string_view ns;
  };
  // Each case pairs a DAT kind and a path with the namespace expected back.
  const Case cases[] = {
      {DatKind::PortalDat, "data/client_cell_1.dat", "eor/portal"},
      {DatKind::CellDat, "data/client_portal.dat", "eor/cell"},
      {DatKind::UnrecognizedDat, "backup/CellBackup.dat", "eor/cell"},
      {DatKind::OtherDat, "portal_copy.dat", "eor/portal"},
      {DatKind::OtherDat, "x/ACCELL", "eor/cell"},
      {DatKind::OtherDat, "cell.dat/portal.dat", "eor/portal"},
      // Only the last extension is dropped; what remains still counts.
      {DatKind::OtherDat, "client.cell.dat", "eor/cell"},
      {DatKind::OtherDat, "client.dat.cell", "eor/portal"},
      {DatKind::OtherDat, ".cell", "eor/cell"},
      // No file stem.
      {DatKind::UnrecognizedDat, "", "eor/portal"},
      // A stem that is not UTF-8 is not searched.
      {DatKind::UnrecognizedDat, "cell\xff.dat", "eor/portal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dat2qpk::default_namespace(c.kind, c.path), c.ns) << c.path;
  }
}

// Full has no manifest. Boot takes only the low 16 bits of the landblock, so 0x1A9B4 gives the
// same rules as boot(0xA9B4).
TEST(ManifestFor, ProfilesAndTheLowBitsOfTheBootLandblock) {
  using dat2qpk::ArchiveProfile;
  EXPECT_FALSE(dat2qpk::manifest_for(ArchiveProfile::Full, 0xA9B4).has_value());
  EXPECT_EQ(dat2qpk::manifest_for(ArchiveProfile::Pruned, 0xA9B4)->rules(),
            dat2qpk::StripperManifest::logic_only().rules());
  EXPECT_EQ(dat2qpk::manifest_for(ArchiveProfile::Micro, 0xA9B4)->rules(),
            dat2qpk::StripperManifest::micro().rules());
  EXPECT_EQ(dat2qpk::manifest_for(ArchiveProfile::Boot, 0x1A9B4)->rules(),
            dat2qpk::StripperManifest::boot(0xA9B4).rules());
}

// The second argument, 6, is the processor count used as the fallback. A setting counts only if it
// is all decimal digits and above zero; values above 256, even ones too large for any integer
// type, become 256. Empty, zero, negative, leading-space or trailing-letter settings fall back to
// 6.
TEST(WorkerCount, PositiveSettingsUpToTheBoundElseProcessors) {
  struct Case {
    const char* setting;
    std::size_t count;
  };
  // Each case pairs an environment setting, or none, with the worker count expected.
  const Case cases[] = {
      {nullptr, 6}, {"1", 1}, {"2", 2},  {"256", 256}, {"257", 256}, {"99999999999999999999", 256},
      {"0", 6},     {"", 6},  {"-1", 6}, {"two", 6},   {"4x", 6},    {" 4", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dat2qpk::worker_count(c.setting, 6), c.count) << (c.setting ? c.setting : "unset");
  }
}

// batch_end returns the index one past the batch that begins at `start`. The batch holds at most
// max_count entries and ends with the entry whose running byte sum first exceeds max_bytes; that
// entry is still included. For sizes {4,4,3,1} and a budget of 10, the sums are 4, 8, 11, so the
// end is 3.
TEST(BatchEnd, AtMostTheCountAndEndedByTheEntryThatPassesTheBytes) {
  struct Case {
    std::string_view name;
    std::vector<std::uint32_t> sizes;
    std::size_t start;
    std::size_t max_count;
    std::uint64_t max_bytes;
    std::size_t end;
  };
  // In the 4 GiB case, 0xFFFFFFFF equals the budget, and the second entry brings the sum to
  // 0x1FFFFFFFE. That is above the budget, giving an end of 2, whereas a 32-bit sum would wrap to
  // 0xFFFFFFFE and stay under. When start equals the entry count, the end is start.
  const Case cases[] = {
      {"count reached first", {1, 1, 1, 1, 1}, 0, 3, 100, 3},
      {"the rest is shorter than the count", {1, 1, 1, 1, 1}, 3, 3, 100, 5},
      {"bytes exactly at the budget do not end it", {4, 4, 2, 1}, 0, 10, 10, 4},
      {"the entry that passes the budget is the last", {4, 4, 3, 1}, 0, 10, 10, 3},
      {"one entry above the budget is a batch of its own", {50, 1}, 0, 10, 10, 1},
      {"counted from the start", {50, 1, 2, 3}, 1, 10, 10, 4},
      {"sizes near 4 GiB do not wrap", {0xFFFFFFFF, 0xFFFFFFFF, 1}, 0, 10, 0xFFFFFFFF, 2},
      {"nothing left", {1, 2}, 2, 10, 10, 2},
  };
  for (const auto& c : cases) {
    std::vector<dat::DatFileEntry> entries;
    for (const std::uint32_t size : c.sizes) {
      dat::DatFileEntry entry;
      // Ids are just positions; only the sizes affect the result.
      entry.id = static_cast<std::uint32_t>(entries.size());
      entry.size = size;
      entries.push_back(entry);
    }
    EXPECT_EQ(dat2qpk::batch_end(entries, c.start, c.max_count, c.max_bytes), c.end) << c.name;
  }
}

// The stored bytes must equal a one-shot zstd frame at level 3, so the compressor's output is
// pinned exactly. The pruned flag is added whether or not the data is compressed.
TEST(PrepareEntry, CompressesOnlyWhenStrictlyShorterAndKeepsThePrunedMark) {
  common::Bytes repetitive(4000, 7);
  common::Bytes short_data = {1, 2, 3};
  qpk::QpkCompressor compressor;
  for (const bool pruned : {false, true}) {
    const auto compressed =
        dat2qpk::prepare_entry({.data = repetitive, .file_id = 9, .file_type = 2, .pruned = pruned},
                               compressor, "eor/cell");
    // The buffer is sized to zstd's worst case, then shrunk to the frame's real length.
    common::Bytes frame(ZSTD_compressBound(repetitive.size()));
    frame.resize(
        ZSTD_compress(frame.data(), frame.size(), repetitive.data(), repetitive.size(), 3));
    EXPECT_EQ(compressed.stored, frame);
    EXPECT_EQ(compressed.uncompressed_size, repetitive.size());
    EXPECT_EQ(compressed.file_id, 9u);
    EXPECT_EQ(compressed.file_type, 2u);
    const std::uint8_t pruned_flag = pruned ? qpk::QPK_FLAG_PRUNED : 0;
    EXPECT_EQ(compressed.flags, qpk::QPK_FLAG_ZSTD | pruned_flag);

    // Any zstd frame of three bytes is longer than the input, so the raw bytes are stored and only
    // the pruned flag, if any, is set.
    const auto raw = dat2qpk::prepare_entry(
        {.data = short_data, .file_id = 10, .file_type = 2, .pruned = pruned}, compressor,
        "eor/cell");
    EXPECT_EQ(raw.stored, short_data);
    EXPECT_EQ(raw.uncompressed_size, 3u);
    EXPECT_EQ(raw.flags, pruned_flag);
  }
}

}  // namespace
