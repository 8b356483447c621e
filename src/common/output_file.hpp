// The rule for every file a program writes its result to: it is never one of the
// files the program reads, and a file it leaves incomplete is removed, as long as
// the program made it (a regular file), never a device or a pipe.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <span>

#include "common/error.hpp"

namespace common {

// The first of `inputs` that `output` is the same file as (same device and inode
// after following symbolic links, so a hard link counts), or nullptr. A path that
// is not there is no file being read.
[[nodiscard]] const std::filesystem::path* same_file_as(
    const std::filesystem::path& output, std::span<const std::filesystem::path> inputs);

// Creates `path`, or truncates the file there, and hands its descriptor to `write`;
// then closes it. When `write` or the close fails, a regular file is removed again.
// → nothing, or the first error.
[[nodiscard]] std::expected<void, IoError> write_new_file(
    const std::filesystem::path& path,
    const std::function<std::expected<void, IoError>(int fd)>& write);

}  // namespace common
