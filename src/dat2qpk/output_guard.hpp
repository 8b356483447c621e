// The one check that stands between the archive writer and the files a user cannot
// get back: the output must be neither an input being read nor any other DAT.
#pragma once

#include <expected>
#include <filesystem>
#include <span>

#include "dat2qpk/pipeline.hpp"
#include "dat2qpk/tool_error.hpp"

namespace dat2qpk {

// Nothing when `output` may be created or overwritten; a Validation error when it
// is the same file as one of `inputs` (after following symbolic links; a hard link
// counts) or when a file whose header reads as a DAT header is there already.
// Touches nothing: it only looks at what is there.
[[nodiscard]] std::expected<void, ToolError> refuse_unsafe_output(
    const std::filesystem::path& output, std::span<const LoadedDatInput> inputs);

}  // namespace dat2qpk
