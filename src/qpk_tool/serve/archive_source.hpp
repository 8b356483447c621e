// The archive a server answers from, followed on disk: before each request the
// file's identity (device, inode, size, modification time) is compared with the
// version in use, and a changed file is opened again and swapped in, while
// requests already holding the previous version finish on its descriptor.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "common/error.hpp"
#include "common/file_io.hpp"
#include "qpk/reader.hpp"

namespace qpk_tool::serve {

// What tells one version of a file from another without reading it.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// One opened, checked version of the archive and what the server says about it.
class ArchiveVersion {
 public:
  // Opens and checks the archive at `path` (which /api/info names) → the version, or the reader's
  // error (Corruption for an archive still being written), or Other when the file changed while it
  // was opened.
  [[nodiscard]] static std::expected<std::shared_ptr<const ArchiveVersion>, common::DatError> open(
      const std::filesystem::path& path);

  const qpk::QpkReader& reader() const { return reader_; }
  const FileIdentity& identity() const { return identity_; }
  // A strong tag from the identity: another file, or the same one rewritten, gets
  // another tag.
  const std::string& etag() const { return etag_; }
  const std::string& last_modified() const { return last_modified_; }
  // The /api/info document.
  const std::string& info() const { return info_; }

  // Whether the file under this version's descriptor is still the one that was
  // opened. A rewrite in place changes it, a rename over the path does not (the
  // descriptor keeps the old file). Bytes read before a call that returns true are
  // this version's bytes: a write changes the modification time before its data.
  bool unchanged() const;
  // Fills `out` with the file's bytes at `offset` → whether they are all there and
  // still this version's.
  bool read_exact(std::uint64_t offset, std::span<std::uint8_t> out) const;

 private:
  ArchiveVersion(common::FileDescriptor fd, qpk::QpkReader reader, FileIdentity identity,
                 std::string info);

  common::FileDescriptor fd_;
  qpk::QpkReader reader_;
  FileIdentity identity_;
  std::string etag_;
  std::string last_modified_;
  std::string info_;
};

// The identity of the file at `path`, or of the open file `fd` → nullopt when it
// cannot be seen.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);
std::optional<FileIdentity> identity_of(int fd);

class ArchiveSource {
 public:
  // Opens the archive at `path` as it is now → the source, or why it cannot serve.
  [[nodiscard]] static std::expected<ArchiveSource, common::DatError> open(
      std::filesystem::path path);

  // The version to answer a request from: the current one, or the file opened
  // again when it changed → nullptr while the file at the path is not a finished,
  // valid archive (the converter is still writing it). Safe from any thread.
  std::shared_ptr<const ArchiveVersion> current();

 private:
  ArchiveSource(std::filesystem::path path, std::shared_ptr<const ArchiveVersion> version)
      : path_(std::move(path)), state_(std::make_unique<State>()) {
    state_->version = std::move(version);
  }

  struct State {
    std::mutex mutex;
    std::shared_ptr<const ArchiveVersion> version;
    // The identity that last failed to open, so that a broken file is not opened
    // again for every request while it stays as it is.
    std::optional<FileIdentity> failed;
  };
  std::filesystem::path path_;
  std::unique_ptr<State> state_;
};

}  // namespace qpk_tool::serve
