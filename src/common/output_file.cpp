/*
 * same_file_as compares the device and inode numbers that stat reports. write_new_file wraps a
 * caller's writer between creating and closing the file, and deletes the file after a failure only
 * when fstat showed it to be a regular file.
 */
#include "common/output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "common/file_io.hpp"

namespace common {

const std::filesystem::path* same_file_as(const std::filesystem::path& output,
                                          std::span<const std::filesystem::path> inputs) {
  struct stat written {};
  // An output that cannot be stat'ed, for instance one that does not exist yet, cannot collide
  // with any input.
  if (::stat(output.c_str(), &written) != 0) return nullptr;
  for (const auto& input : inputs) {
    struct stat read_from {};
    if (::stat(input.c_str(), &read_from) == 0 && read_from.st_dev == written.st_dev &&
        read_from.st_ino == written.st_ino) {
      return &input;
    }
  }
  return nullptr;
}

std::expected<void, IoError> write_new_file(
    const std::filesystem::path& path,
    const std::function<std::expected<void, IoError>(int fd)>& write) {
  auto file = create_for_writing(path, 0666);
  if (!file) return std::unexpected(file.error());
  struct stat info {};
  // The file type is taken from the open descriptor before writing, so a device or a pipe at the
  // path is never unlinked.
  const bool regular = ::fstat(file->get(), &info) == 0 && S_ISREG(info.st_mode);
  auto result = write(file->get());
  // A close failure is reported only when the write succeeded, so the write's own error wins.
  if (auto closed = file->close(); !closed && result) result = std::unexpected(closed.error());
  // A partial file would pass for the whole result.
  if (!result && regular) ::unlink(path.c_str());
  return result;
}

}  // namespace common
