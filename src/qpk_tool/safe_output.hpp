// Where extract and export write: never over the archive they read, and never a
// partial file left behind that would pass for the whole result.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "qpk_tool/inspect_error.hpp"

namespace qpk_tool {

// Creates or replaces `output` and writes it through `write`, which gets the file's
// descriptor and fails with an output error of its own or any other. Refused when
// `output` is `archive` (under any name); a regular file is removed again when
// `write` fails → nothing, or why.
[[nodiscard]] std::expected<void, InspectError> write_output_file(
    const std::filesystem::path& archive, const std::filesystem::path& output,
    const std::function<std::expected<void, InspectError>(int fd)>& write);

}  // namespace qpk_tool
