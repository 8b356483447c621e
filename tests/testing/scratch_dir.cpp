/*
 * Gives each test its own directory under the system temporary directory, named after the running
 * test, the process id and a per-process counter, and removes that directory on destruction. The
 * free functions read, write and patch whole files, and report an I/O failure as a non-fatal test
 * failure through EXPECT_TRUE.
 */
#include "testing/scratch_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>

namespace testing_support {

ScratchDir::ScratchDir() {
  // Shared by every ScratchDir in the process, and atomic so that constructions on different
  // threads still get distinct suffixes.
  static std::atomic<int> counter = 0;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test current_test_info() is null, so the name falls back to "test"; suite
  // Foo with test Bar gives "Foo.Bar".
  std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "test";
  // Parameterized test names contain '/', which would add a path level, so each one becomes '_' to
  // keep the name a single directory component.
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  path_ = std::filesystem::temp_directory_path() /
          ("dat2qpk-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // A leftover directory with the same name is cleared first, so the test starts empty.
  std::filesystem::remove_all(path_);
  std::filesystem::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

common::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  return common::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, common::ByteSpan bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

void patch_file(const std::filesystem::path& path, std::uint64_t offset, common::ByteSpan bytes) {
  // Opening with both in and out keeps the existing bytes, where out alone would truncate the
  // file.
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(offset));
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << "cannot patch " << path;
}

common::Bytes le32(std::uint32_t value) {
  common::Writer out;
  out.u32(value);
  return out.take();
}

}  // namespace testing_support
