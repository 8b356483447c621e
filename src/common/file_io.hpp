// File I/O on descriptors: one move-only owner of a descriptor, and whole
// transfers at an offset that continue partial reads and writes and retry
// interrupted calls. Every function returns the operating system's error as a
// value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "common/binary.hpp"
#include "common/error.hpp"

namespace common {

// Owns an open file descriptor and closes it when destroyed; -1 owns nothing.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept;
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor now → nothing, or the error close reported (the
  // descriptor is released either way).
  [[nodiscard]] std::expected<void, IoError> close();

 private:
  int fd_ = -1;
};

// Opens `path` for reading.
[[nodiscard]] std::expected<FileDescriptor, IoError> open_for_reading(
    const std::filesystem::path& path);
// Creates `path`, or truncates the file there, for writing with permissions `mode`
// (before the umask).
[[nodiscard]] std::expected<FileDescriptor, IoError> create_for_writing(
    const std::filesystem::path& path, mode_t mode);
// The size of the open file.
[[nodiscard]] std::expected<std::uint64_t, IoError> file_size(int fd);

// Fills all of `out` from `offset` → nothing, UnexpectedEof when the file ends
// first, or the system's error.
[[nodiscard]] std::expected<void, IoError> read_all_at(int fd, std::span<std::uint8_t> out,
                                                       std::uint64_t offset);
// Exactly `size` bytes from `offset`, in a new buffer; errors as `read_all_at`.
[[nodiscard]] std::expected<Bytes, IoError> read_exact_at(int fd, std::uint64_t offset,
                                                          std::size_t size);
// Writes all of `bytes` at `offset` → nothing, WriteZero when the file accepts no
// more, or the system's error. `written`, when given, counts the bytes that
// reached the file, also on failure.
[[nodiscard]] std::expected<void, IoError> write_all_at(int fd, ByteSpan bytes,
                                                        std::uint64_t offset,
                                                        std::uint64_t* written = nullptr);
// Writes all of `bytes` at the descriptor's position (a pipe or a terminal too).
[[nodiscard]] std::expected<void, IoError> write_all(int fd, ByteSpan bytes);

}  // namespace common
