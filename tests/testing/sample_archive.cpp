/*
 * Builds QPK sample archives for tests through the qpk writer and reader. write_sample_archive
 * adds the sample entries out of order and finishes the archive; write_damaged_sample_archive
 * rewrites two bytes of a finished one, found through the reader's header and entry list, and
 * write_unfinished_archive stops before finish. Helpers fail through gtest ASSERT, which returns
 * only from the helper, so callers must check for a fatal failure.
 */
#include "testing/sample_archive.hpp"

#include <gtest/gtest.h>

#include "qpk/reader.hpp"
#include "qpk/writer.hpp"
#include "testing/scratch_dir.hpp"

namespace testing_support {
namespace {

// Repeats `pattern` to `size` bytes: zstd shrinks it, so it is stored as a frame.
common::Bytes repeated(std::initializer_list<std::uint8_t> pattern, std::size_t size) {
  common::Bytes out;
  // Whole copies are appended until the size is reached, then trimmed: a 5-byte pattern to 1000
  // bytes is exactly 200 copies.
  while (out.size() < size)
    out.insert(out.end(), pattern);
  out.resize(size);
  return out;
}

}  // namespace

std::vector<SampleEntry> sample_entries() {
  return {
      {"eor/cell", 0x9, 0xFD, {0x00, 0x0A, 0x0D, 0x1A, 0xFF, 0x00, 0x0D, 0x0A, 0x7F, 0x80}, false},
      {"eor/portal", 0x1, 0x01, repeated({0x00, 0x0A, 0x0D, 0x0A, 0x01}, 1000), false},
      {"eor/portal", 0x5, 0x01, {0x51, 0x50, 0x4B, 0x00, 0x0A, 0x0A, 0x0D, 0x00, 0x00, 0xFF}, true},
      {"eor/portal", 0x0200002A, 0x02, repeated({0x2A, 0x00, 0x0A}, 2000), true},
  };
}

void write_sample_archive(const std::filesystem::path& path) {
  auto writer = qpk::QpkStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  const auto entries = sample_entries();
  // Added out of index order, so the archive's index order comes from the writer and not from the
  // order of the calls.
  for (const std::size_t i : {3, 1, 0, 2}) {
    const auto& e = entries[i];
    const auto added = e.pruned ? writer->add_pruned(e.ns, e.file_id, e.file_type, e.data)
                                : writer->add(e.ns, e.file_id, e.file_type, e.data);
    ASSERT_TRUE(added.has_value()) << added.error().message();
  }
  // finish is called on an rvalue writer, which is not used after this.
  const auto finished = std::move(*writer).finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().message();
}

void write_damaged_sample_archive(const std::filesystem::path& path) {
  write_sample_archive(path);
  std::uint64_t field = 0;
  {
    // The reader lives only in this block, so it is closed before the file is rewritten.
    const auto reader = qpk::QpkReader::open(path);
    ASSERT_TRUE(reader.has_value()) << reader.error().message();
    ASSERT_TRUE(reader->entries()[1].compressed());
    constexpr std::uint64_t kUncompressedSize = 48;
    // Index records are fixed-size, so entry 1's record begins one record past index_offset, and
    // the field sits 48 bytes into it.
    field = reader->header().index_offset + qpk::QPK_INDEX_ENTRY_SIZE * 1 + kUncompressedSize;
  }
  common::Bytes bytes = read_file(path);
  // Writes 999 little-endian into the field's two low bytes, 0xE7 then 0x03, and leaves any higher
  // bytes of the field as they were.
  bytes.at(field) = 999 & 0xFF;
  bytes.at(field + 1) = 999 >> 8;
  write_file(path, bytes);
}

void write_unfinished_archive(const std::filesystem::path& path) {
  auto writer = qpk::QpkStreamWriter::create(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  // Returns without calling finish.
  ASSERT_TRUE(writer->add("eor/portal", 1, 1, common::Bytes(100, 7)).has_value());
}

}  // namespace testing_support
