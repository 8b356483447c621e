// The archive writer's exact bytes for small archives, and what it refuses.
#include "dat/qpk_writer.hpp"

#include <gtest/gtest.h>

#include "dat/qpk_format.hpp"
#include "testing/bytes.hpp"
#include "testing/scratch_dir.hpp"

namespace {

using testing_support::hex;
using testing_support::read_file;
using testing_support::ScratchDir;
using testing_support::to_hex;

// "eor/portal" as its zero-padded 32-byte array.
const std::string kPortalArray =
    "65 6F 72 2F 70 6F 72 74 61 6C 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
    "00 00";

// The finished archive with no entries is exactly these 28 bytes: the header and then a table that
// holds nothing.
TEST(QpkStreamWriter, EmptyArchiveIsHeaderAndEmptyTable) {
  ScratchDir dir;
  auto writer = dat::QpkStreamWriter::create(dir / "empty.qpk");
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  // finish is called on an rvalue, so the writer is spent by this call and cannot be used again.
  ASSERT_TRUE(std::move(*writer).finish().has_value());
  EXPECT_EQ(to_hex(read_file(dir / "empty.qpk")),
            "51 50 4B 00 02 00 00 00 00 00 00 00 1C 00 00 00 00 00 00 00 04 00 00 00 "
            "00 00 00 00");
}

// Ten distinct bytes give compression nothing to gain, so both add and add_pruned must keep them
// as given. The loop checks both calls, and the two expected archives differ only in the final
// flag byte: 04 when pruned, 00 otherwise.
TEST(QpkStreamWriter, IncompressibleEntryIsStoredRaw) {
  for (const bool pruned : {false, true}) {
    ScratchDir dir;
    auto writer = dat::QpkStreamWriter::create(dir / "one.qpk");
    ASSERT_TRUE(writer.has_value());
    const auto data = hex("00 01 02 03 04 05 06 07 08 09");
    const auto added = pruned ? writer->add_pruned("eor/portal", 0x01000005, 1, data)
                              : writer->add("eor/portal", 0x01000005, 1, data);
    ASSERT_TRUE(added.has_value()) << added.error().message();
    ASSERT_TRUE(std::move(*writer).finish().has_value());
    // The ten data bytes come straight after the 24-byte header, and the id 0x01000005 appears
    // little-endian as 05 00 00 01. The length 0A appears twice because the bytes are stored
    // uncompressed.
    const std::string expected =
        "51 50 4B 00 02 00 00 00 01 00 00 00 4E 00 00 00 00 00 00 00 2C 00 00 00 "
        "00 01 02 03 04 05 06 07 08 09 "
        "01 00 00 00 " +
        kPortalArray + " 00 00 00 00 01 00 00 00 " + kPortalArray +
        " 05 00 00 01 01 00 00 00 18 00 00 00 00 00 00 00 0A 00 00 00 0A 00 00 00 " +
        (pruned ? "04" : "00") + " 00 00 00";
    EXPECT_EQ(to_hex(read_file(dir / "one.qpk")), expected) << "pruned " << pruned;
  }
}

}  // namespace
