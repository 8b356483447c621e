// A small finished QPK archive for the qpk program's tests: two namespaces, with
// entries stored raw, as zstd frames, pruned, and both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/binary.hpp"

namespace testing_support {

struct SampleEntry {
  std::string_view ns;
  std::uint32_t file_id;
  std::uint32_t file_type;
  common::Bytes data;
  bool pruned;
};

// In index order: eor/cell 0x9 (raw), eor/portal 0x1 (zstd), 0x5 (raw, pruned) and
// 0x0200002A (zstd, pruned). The data holds NUL, newline and carriage-return bytes,
// so that a copy that is not binary-safe shows.
std::vector<SampleEntry> sample_entries();

// Writes the sample entries, added in another order than the index's, as a
// finished archive.
void write_sample_archive(const std::filesystem::path& path);
// The sample archive with one entry damaged: the index record of eor/portal 0x1
// claims 999 bytes for its 1000-byte zstd frame.
void write_damaged_sample_archive(const std::filesystem::path& path);
// What a failed conversion leaves: an entry written, the header still provisional.
void write_unfinished_archive(const std::filesystem::path& path);

}  // namespace testing_support
