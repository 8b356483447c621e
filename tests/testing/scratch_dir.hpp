// A private directory for one test's files, removed with everything in it when
// the test ends; and whole-file reads and writes for looking at what was written.
#pragma once

#include <filesystem>

#include "dat/binary.hpp"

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
dat::Bytes read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, dat::ByteSpan bytes);

}  // namespace testing_support
