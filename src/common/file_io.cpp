/*
 * Implements file_io.hpp on POSIX calls. Opens and transfers retry when a call fails with EINTR,
 * and positioned transfers loop until the whole span is moved. errno is turned into an IoError
 * right after the call that failed. A moved-from FileDescriptor is left holding -1, so only one
 * object closes a given descriptor.
 */
#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace common {

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

// The descriptor held now is closed before the other's is taken. The self-move check stops an
// object from closing the descriptor it is about to keep.
FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Any error from close here is dropped; call `close()` first to see it.
FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

// `fd_` becomes -1 before `::close` runs, so the descriptor is released even when close fails. A
// second `close()` or the destructor then does nothing. A failed close is not retried.
std::expected<void, IoError> FileDescriptor::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::expected<FileDescriptor, IoError> open_for_reading(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // O_CLOEXEC keeps the descriptor from being inherited by programs this process executes.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return FileDescriptor(fd);
}

std::expected<FileDescriptor, IoError> create_for_writing(const std::filesystem::path& path,
                                                          mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(IoError::from_errno(errno));
  return FileDescriptor(fd);
}

std::expected<std::uint64_t, IoError> file_size(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(info.st_size);
}

// Each pread asks for the rest at `offset + done`, so short reads continue where they stopped.
// With 10 bytes wanted and 6 returned, the next call asks for 4 at offset+6. A return of 0 means
// the file ended first. An empty `out` succeeds without any call.
std::expected<void, IoError> read_all_at(int fd, std::span<std::uint8_t> out,
                                         std::uint64_t offset) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got =
        ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (got == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(got);
  }
  return {};
}

std::expected<Bytes, IoError> read_exact_at(int fd, std::uint64_t offset, std::size_t size) {
  Bytes out(size);
  if (auto read = read_all_at(fd, out, offset); !read) return std::unexpected(read.error());
  return out;
}

// `finish` reports `done` on every exit path, including both failures. errno is copied before
// `finish` runs so the reported code is the one pwrite set.
std::expected<void, IoError> write_all_at(int fd, ByteSpan bytes, std::uint64_t offset,
                                          std::uint64_t* written) {
  std::uint64_t done = 0;
  const auto finish = [&]() {
    if (written) *written = done;
  };
  while (done < bytes.size()) {
    const ssize_t put =
        ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      finish();
      return std::unexpected(IoError::from_errno(code));
    }
    if (put == 0) {
      finish();
      return std::unexpected(IoError::write_zero());
    }
    done += static_cast<std::uint64_t>(put);
  }
  finish();
  return {};
}

// Uses the descriptor's own position instead of an offset, and drops each partial write's bytes
// from the front of `bytes` until none remain.
std::expected<void, IoError> write_all(int fd, ByteSpan bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (put == 0) return std::unexpected(IoError::write_zero());
    bytes = bytes.subspan(static_cast<std::size_t>(put));
  }
  return {};
}

}  // namespace common
