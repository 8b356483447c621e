// DAT kinds, type codes, namespaces and the error forms.
#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/text.hpp"
#include "dat/file_type.hpp"
#include "qpk/resource_namespace.hpp"

namespace {

using dat::DatKind;
namespace DatFileType = dat::DatFileType;

// Only a first value of 0x5442 is recognised. 1024 with 1 gives the portal kind and 256 with 2
// gives the cell kind. Either other pairing falls to OtherDat.
TEST(DatKind, FromHeaderValues) {
  EXPECT_EQ(dat::dat_kind_from_header(0x5442, 1024, 1), DatKind::PortalDat);
  EXPECT_EQ(dat::dat_kind_from_header(0x5442, 256, 2), DatKind::CellDat);
  EXPECT_EQ(dat::dat_kind_from_header(0x5442, 1024, 2), DatKind::OtherDat);
  EXPECT_EQ(dat::dat_kind_from_header(0x5442, 256, 1), DatKind::OtherDat);
  EXPECT_EQ(dat::dat_kind_from_header(0x5443, 1024, 1), DatKind::UnrecognizedDat);
}

// The code depends on both the id and the DAT kind. In cell DATs the low word chooses: 0xFFFF
// gives 0xFE, 0xFFFE gives 0xFF, 0x0100 gives 0xFD and 0 gives 0. In portal DATs the top byte
// chooses, so 0xA900FFFF gives 0. 0xFFFF0001 gives 0xFE01 under both kinds.
TEST(DatFileType, ClassifiesIdsByKind) {
  struct Case {
    std::uint32_t id;
    DatKind kind;
    std::uint32_t code;
  };
  // Under an unrecognised kind the table expects both rules to apply. 0x0200FFFF takes the
  // cell-style 0xFE, and 0x02000001 takes its prefix 0x02. 0x0B000001, whose prefix alone gives 0
  // in a portal DAT, takes 0xFD.
  const Case cases[] = {
      {0xA9B4FFFF, DatKind::CellDat, 0xFE},         {0xA9B4FFFE, DatKind::CellDat, 0xFF},
      {0xA9B40100, DatKind::CellDat, 0xFD},         {0xA9B40000, DatKind::CellDat, 0},
      {0xFFFF0001, DatKind::CellDat, 0xFE01},       {0x01000005, DatKind::PortalDat, 0x01},
      {0x07000005, DatKind::PortalDat, 0x06},       {0x0B000005, DatKind::PortalDat, 0},
      {0x78000005, DatKind::PortalDat, 0x78},       {0xA900FFFF, DatKind::PortalDat, 0},
      {0xFFFF0001, DatKind::PortalDat, 0xFE01},     {0x0D000001, DatKind::OtherDat, 0x0D},
      {0x0200FFFF, DatKind::UnrecognizedDat, 0xFE}, {0x02000001, DatKind::UnrecognizedDat, 0x02},
      {0x0B000001, DatKind::UnrecognizedDat, 0xFD}, {0x0B000000, DatKind::UnrecognizedDat, 0},
      {0x0200FFFE, DatKind::UnrecognizedDat, 0xFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DatFileType::from_id_in_dat(c.id, c.kind), c.code)
        << std::hex << c.id << " kind " << static_cast<int>(c.kind);
  }
}

// All 256 top bytes are tried. Exactly 42 give a nonzero code, and each gives itself except 0x07,
// which gives 0x06. Prefix 0 counts as unrecognised because its code is 0.
TEST(DatFileType, RecognisesExactlyTheListedPrefixes) {
  int recognised = 0;
  for (int prefix = 0; prefix < 256; ++prefix) {
    const auto code = DatFileType::classify_portal_prefix(static_cast<std::uint8_t>(prefix));
    if (code != 0) {
      ++recognised;
      EXPECT_EQ(code, prefix == 0x07 ? 0x06u : static_cast<std::uint32_t>(prefix));
    }
  }
  EXPECT_EQ(recognised, 42);
}

TEST(ResourceNamespace, ValidatesInOrder) {
  struct Case {
    std::string label;
    std::string error;  // empty: accepted
  };
  // This label is 40 bytes with a NUL at index 20, so expecting the length message shows that the
  // length is checked before the NUL.
  const std::string forty_with_nul = std::string(20, 'a') + '\0' + std::string(19, 'b');
  // Messages with a NUL in them are built with an explicit length, because building from a C
  // string would stop at the first NUL.
  const Case cases[] = {
      {"", "Invalid namespace: namespace label cannot be empty"},
      {std::string(33, 'a'),
       "Invalid namespace: namespace label '" + std::string(33, 'a') + "' exceeds 32 bytes"},
      {forty_with_nul,
       "Invalid namespace: namespace label '" + forty_with_nul + "' exceeds 32 bytes"},
      {std::string("a\0b", 3),
       std::string("Invalid namespace: namespace label 'a\0b' contains a NUL byte", 60)},
      {std::string(32, 'z'), ""},
      {"eor/portal", ""},
  };
  for (const auto& c : cases) {
    const auto ns = qpk::ResourceNamespace::create(c.label);
    if (c.error.empty()) {
      ASSERT_TRUE(ns.has_value()) << c.label;
      EXPECT_EQ(ns->label(), c.label);
    } else {
      ASSERT_FALSE(ns.has_value()) << c.label;
      EXPECT_EQ(ns.error().kind(), common::DatError::Kind::InvalidNamespace);
      EXPECT_EQ(ns.error().message(), c.error);
    }
  }
  // Bytes 10 to 31 of the 32-byte array, after the ten-byte label, must be zero.
  const auto portal = qpk::ResourceNamespace::create("eor/portal").value();
  for (std::size_t i = 10; i < 32; ++i)
    EXPECT_EQ(portal.bytes()[i], 0);
  // A label sorts before a longer label that begins with it.
  EXPECT_LT(qpk::ResourceNamespace::create("eor").value(), portal);
  // 'c' sorts before 'p', so eor/cell orders before eor/portal.
  EXPECT_LT(qpk::ResourceNamespace::create("eor/cell").value(), portal);
}

// Each error has two text forms. The message shows ids as eight hex digits, while the debug form
// shows them in decimal: 0x0100002A is 16777258 and 0xAB is 171.
TEST(DatError, MessageAndDebugForms) {
  struct Case {
    common::DatError error;
    std::string_view message;
    std::string_view debug;
  };
  const Case cases[] = {
      {common::DatError::not_found(0x0100002A), "File ID 0100002A not found in provider",
       "NotFound(16777258)"},
      {common::DatError::duplicate_namespaced_id("eor/cell", 9),
       "Duplicate namespaced file eor/cell:00000009 detected",
       "DuplicateNamespacedId { namespace: \"eor/cell\", file_id: 9 }"},
      {common::DatError::unsupported_version(7), "Unsupported version: 7", "UnsupportedVersion(7)"},
      {common::DatError::decompression_failed(0xAB), "Failed to recover compressed file 000000AB",
       "DecompressionFailed(171)"},
      {common::DatError::path_error("no/such.dat", common::IoError::from_errno(ENOENT)),
       "Failed to open file at no/such.dat: No such file or directory (os error 2)",
       "PathError { path: \"no/such.dat\", source: Os { code: 2, kind: NotFound, message: \"No "
       "such file or directory\" } }"},
      {common::DatError::io(common::IoError::unexpected_eof()),
       "IO error: failed to fill whole buffer",
       "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })"},
      {common::DatError::other("x"), "Other error: x", "Other(\"x\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DebugQuoted, EscapesLikeADebugString) {
  EXPECT_EQ(common::debug_quoted("plain/path.dat"), "\"plain/path.dat\"");
  EXPECT_EQ(common::debug_quoted("a\"b\\c\n\t"), "\"a\\\"b\\\\c\\n\\t\"");
  EXPECT_EQ(common::debug_quoted("\x1b"), "\"\\u{1b}\"");
  EXPECT_EQ(common::debug_quoted("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  EXPECT_EQ(common::debug_quoted("bad\xFF\xC3"), "\"bad\\xFF\\xC3\"");
}

}  // namespace
