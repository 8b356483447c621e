/*
 * Keeps each opened state of an archive as an immutable `ArchiveVersion` shared by pointer,
 * holding its own descriptor, reader, stat identity and the precomputed ETag, Last-Modified and
 * info document. `ArchiveSource::current` stats the path, compares the result with the version in
 * use, and reopens the file under a mutex when it differs. Readers check `unchanged` after
 * reading, so bytes from a file rewritten in place are not passed off as the version's.
 */
#include "qpk_tool/serve/archive_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "qpk_tool/json_records.hpp"

namespace qpk_tool::serve {
namespace {

FileIdentity identity_from(const struct stat& info) {
  return {.device = info.st_dev,
          .inode = info.st_ino,
          .size = static_cast<std::uint64_t>(info.st_size),
          .mtime_ns = static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<std::uint64_t>(info.st_mtim.tv_nsec)};
}

std::string http_date(std::uint64_t mtime_ns) {
  // The sub-second part is dropped, because the HTTP date has whole seconds.
  const auto seconds = static_cast<std::time_t>(mtime_ns / 1'000'000'000u);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char date[64];
  const std::size_t length = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return std::string(date, length);
}

}  // namespace

std::optional<FileIdentity> identity_of(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return identity_from(info);
}

std::optional<FileIdentity> identity_of(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::nullopt;
  return identity_from(info);
}

ArchiveVersion::ArchiveVersion(common::FileDescriptor fd, qpk::QpkReader reader,
                               FileIdentity identity, std::string info)
    : fd_(std::move(fd)),
      reader_(std::move(reader)),
      identity_(identity),
      etag_(fmt::format("\"{:x}-{:x}-{:x}\"", identity.size, identity.mtime_ns, identity.inode)),
      last_modified_(http_date(identity.mtime_ns)),
      info_(std::move(info)) {}

std::expected<std::shared_ptr<const ArchiveVersion>, common::DatError> ArchiveVersion::open(
    const std::filesystem::path& path) {
  auto fd = common::open_for_reading(path);
  if (!fd) return std::unexpected(common::DatError::path_error(path, fd.error()));
  // The identity is taken before the reader looks, so that a change made during opening shows up
  // in the comparison below.
  const auto before = identity_of(fd->get());
  if (!before) {
    return std::unexpected(common::DatError::path_error(path, common::IoError::from_errno(errno)));
  }
  // The reader opens the very file behind the descriptor, whatever the path names
  // by the time it looks.
  auto reader = qpk::QpkReader::open(fmt::format("/proc/self/fd/{}", fd->get()));
  if (!reader) return std::unexpected(reader.error());
  // The open is refused when the stat identity moved, or when the reader saw a size other than the
  // one stat reported.
  if (identity_of(fd->get()) != before || reader->file_size() != before->size) {
    return std::unexpected(
        common::DatError::other("the archive changed while it was being opened"));
  }
  std::string info = json_line(info_json(path, *reader));
  // The constructor is private, so `make_shared` cannot reach it.
  return std::shared_ptr<const ArchiveVersion>(
      new ArchiveVersion(std::move(*fd), std::move(*reader), *before, std::move(info)));
}

bool ArchiveVersion::unchanged() const {
  return identity_of(fd_.get()) == identity_;
}

bool ArchiveVersion::read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // The read comes before the identity check, so a true result covers the bytes already copied.
  return reader_.read_raw(offset, out).has_value() && unchanged();
}

std::expected<ArchiveSource, common::DatError> ArchiveSource::open(std::filesystem::path path) {
  auto version = ArchiveVersion::open(path);
  if (!version) return std::unexpected(version.error());
  return ArchiveSource(std::move(path), std::move(*version));
}

std::shared_ptr<const ArchiveVersion> ArchiveSource::current() {
  // The path is stat'ed before the lock is taken; only the comparison and any reopen are
  // serialized.
  const auto identity = identity_of(path_);
  const std::lock_guard lock(state_->mutex);
  // An invisible path returns nullptr but keeps the state, so the same file reappearing reuses its
  // version.
  if (!identity) return nullptr;
  if (state_->version && state_->version->identity() == *identity) return state_->version;
  // The same broken file is not reopened for every request; any change to its identity triggers
  // another try.
  if (state_->failed == *identity) return nullptr;
  auto opened = ArchiveVersion::open(path_);
  if (!opened) {
    // The previous version stays unused from now on: its file is gone or changed.
    state_->version = nullptr;
    state_->failed = *identity;
    return nullptr;
  }
  // A success forgets the last failure.
  state_->failed.reset();
  state_->version = std::move(*opened);
  return state_->version;
}

}  // namespace qpk_tool::serve
