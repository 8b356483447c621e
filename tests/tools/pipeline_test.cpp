// Pipeline pieces that need no DAT: namespace choice, manifests by profile and
// the pool's size.
#include <gtest/gtest.h>

#include "tools/pipeline.hpp"

namespace {

using dat::DatKind;

// A PortalDat or CellDat kind decides alone; for other kinds the file stem is searched for "cell",
// and portal is the fallback.
TEST(DefaultNamespace, ByKindThenByFileName) {
  struct Case {
    DatKind kind;
    std::string path;
    std::string_view ns;
  };
  // "x/ACCELL" maps to eor/cell, so the search ignores case, while "cell.dat/portal.dat" maps to
  // eor/portal, so only the last path component is searched.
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
    EXPECT_EQ(tools::default_namespace(c.kind, c.path), c.ns) << c.path;
  }
}

// The Boot case passes 0x1A9B4 yet expects boot(0xA9B4), so only the low 16 bits of the landblock
// reach the manifest.
TEST(ManifestFor, ProfilesAndTheLowBitsOfTheBootLandblock) {
  using tools::ArchiveProfile;
  // The Full profile yields no manifest at all.
  EXPECT_FALSE(tools::manifest_for(ArchiveProfile::Full, 0xA9B4).has_value());
  EXPECT_EQ(tools::manifest_for(ArchiveProfile::Pruned, 0xA9B4)->rules(),
            dat::StripperManifest::logic_only().rules());
  EXPECT_EQ(tools::manifest_for(ArchiveProfile::Micro, 0xA9B4)->rules(),
            dat::StripperManifest::micro().rules());
  EXPECT_EQ(tools::manifest_for(ArchiveProfile::Boot, 0x1A9B4)->rules(),
            dat::StripperManifest::boot(0xA9B4).rules());
}

// Every case passes 6 as the processor count.
TEST(WorkerCount, PositiveSettingsUpToTheBoundElseProcessors) {
  struct Case {
    const char* setting;
    std::size_t count;
  };
  // Values above 256 clamp to 256, even one too large for 64 bits. An unset setting, zero, an
  // empty string, a negative number, or text with any non-digit, including a leading space or a
  // trailing letter, falls back to 6.
  const Case cases[] = {
      {nullptr, 6}, {"1", 1}, {"2", 2},  {"256", 256}, {"257", 256}, {"99999999999999999999", 256},
      {"0", 6},     {"", 6},  {"-1", 6}, {"two", 6},   {"4x", 6},    {" 4", 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools::worker_count(c.setting, 6), c.count) << (c.setting ? c.setting : "unset");
  }
}

}  // namespace
