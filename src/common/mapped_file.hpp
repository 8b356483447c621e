// A file mapped read-only, guarded against being cut short under the program.
//
// The pages of a read-only file mapping are the page cache itself: reading them
// costs no copy and no call, and they count as the file's memory, not the
// program's. Their one hazard is a file truncated while mapped: touching a page past
// the new end raises SIGBUS. Every mapping made here is registered with one process
// handler, which answers such a fault with a page of zeros in place of the missing
// one and marks the mapping as faulted. Readers check the mark after using what
// they read; from the moment it is set the mapping's bytes may be zeros where the
// file was cut, and they must read again another way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "common/binary.hpp"
#include "common/error.hpp"

namespace common {

class MappedFile {
 public:
  // Mappings that may be open at once; one more fails to map (ENFILE), and its file
  // is then read another way.
  static constexpr std::size_t MAX_MAPPINGS = 64;

  // The first `size` bytes of the open file `fd`, mapped read-only and shared →
  // the mapping, or the error that leaves the file to positioned reads: the
  // system's (a pipe, a file system without mmap, an empty file), EFBIG when `size`
  // does not fit the address space, ENFILE when MAX_MAPPINGS are open.
  [[nodiscard]] static std::expected<MappedFile, IoError> map(int fd, std::uint64_t size);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The mapped bytes; valid as long as the mapping lives.
  [[nodiscard]] ByteSpan bytes() const { return {data_, size_}; }
  // Whether a page was found missing since the mapping was made (the file was cut
  // short). Set once, never cleared. A read that ends before a check that says false
  // was served the file's bytes.
  [[nodiscard]] bool faulted() const;

 private:
  MappedFile(const std::uint8_t* data, std::size_t size, std::size_t slot)
      : data_(data), size_(size), slot_(slot) {}
  void release();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t slot_ = MAX_MAPPINGS;  // MAX_MAPPINGS: owns no mapping
};

}  // namespace common
