// A private directory for one test's files, removed with everything in it when
// the test ends; and whole-file reads and writes for looking at what was written.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/binary.hpp"

namespace testing_support {

class ScratchDir {
 public:
  // A fresh directory under the system's temporary directory, named after the
  // running test.
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; fails the running test when it cannot be read.
common::Bytes read_file(const std::filesystem::path& path);
// Creates or replaces `path` with `bytes`.
void write_file(const std::filesystem::path& path, common::ByteSpan bytes);
// Overwrites the bytes of `path` at `offset` (the file grows if needed).
void patch_file(const std::filesystem::path& path, std::uint64_t offset, common::ByteSpan bytes);
// The four little-endian bytes of `value`.
common::Bytes le32(std::uint32_t value);

}  // namespace testing_support
