// A read-only memory map of a whole file, read through copies that cannot crash:
// a file cut short after it was mapped (or a page the disk cannot deliver) makes a
// copy fail instead of raising SIGBUS. The pages a reader touches are given back
// once enough bytes have been copied, so that reading a large file through the map
// keeps only a bounded part of it resident.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace dat {

class MappedFile {
 public:
  // Copied bytes after which the map's resident pages are released. Each copy may
  // bring a few neighbouring pages in with it, so this is kept well below the
  // resident memory that the map may take.
  static constexpr std::uint64_t RELEASE_BYTES = 4 << 20;

  // The first `length` bytes of the open file `fd`, or null when they cannot be
  // mapped (an empty file among them). `fd` may be closed afterwards.
  static std::unique_ptr<MappedFile> map(int fd, std::uint64_t length);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::uint64_t size() const { return size_; }

  // Fills `out` from offset `offset` → true, or false when the range does not lie
  // inside the size mapped or its pages could not be read. Safe on any number of
  // threads at once.
  bool copy(std::uint64_t offset, std::span<std::uint8_t> out) const;

  // Counts `bytes` as copied; releases the resident pages once RELEASE_BYTES have
  // been copied since the last release.
  void note_copied(std::uint64_t bytes) const;

 private:
  MappedFile(const std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}

  const std::uint8_t* data_;
  std::uint64_t size_;
  mutable std::atomic<std::uint64_t> copied_{0};
};

}  // namespace dat
