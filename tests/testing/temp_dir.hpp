// Scratch files for tests: a fresh directory removed with everything in it when the
// TempDir goes out of scope, and small helpers to write or patch files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "dat/binary.hpp"

namespace testing_support {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Creates or replaces `path` with `bytes`.
void write_file(const std::filesystem::path& path, dat::ByteSpan bytes);
// Overwrites the bytes of `path` at `offset` (the file grows if needed).
void patch_file(const std::filesystem::path& path, std::uint64_t offset, dat::ByteSpan bytes);
// The four little-endian bytes of `value`.
dat::Bytes le32(std::uint32_t value);

}  // namespace testing_support
