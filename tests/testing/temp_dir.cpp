/*
 * Makes a uniquely named directory with mkdtemp under the system temporary directory and removes
 * it, with its contents, on destruction. The write, patch and little-endian helpers work on dat
 * byte types and never check the stream state afterwards.
 */
#include "testing/temp_dir.hpp"

#include <stdlib.h>

#include <cassert>
#include <fstream>
#include <string>

namespace testing_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "dat2qpk-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the buffer must be writable.
  const char* made = ::mkdtemp(pattern.data());
  assert(made != nullptr);
  // When assert is compiled out, a failed mkdtemp leaves path_ as the unreplaced pattern.
  path_ = made ? made : pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, dat::ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void patch_file(const std::filesystem::path& path, std::uint64_t offset, dat::ByteSpan bytes) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

dat::Bytes le32(std::uint32_t value) {
  dat::Writer out;
  out.u32(value);
  return out.take();
}

}  // namespace testing_support
