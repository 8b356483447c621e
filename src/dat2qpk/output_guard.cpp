#include "dat2qpk/output_guard.hpp"

#include <sys/stat.h>

#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/output_file.hpp"
#include "common/text.hpp"
#include "dat/database.hpp"

namespace dat2qpk {
namespace {

std::string quoted(const std::filesystem::path& path) {
  return common::debug_quoted(path.native());
}

}  // namespace

std::expected<void, ToolError> refuse_unsafe_output(const std::filesystem::path& output,
                                                    std::span<const LoadedDatInput> inputs) {
  struct stat existing {};
  // Nothing there yet, so nothing to lose. Should the path be unreachable for
  // another reason, creating the archive fails and says why.
  if (::stat(output.c_str(), &existing) != 0) return {};

  std::vector<std::filesystem::path> read_from;
  for (const auto& input : inputs)
    read_from.push_back(input.path);
  if (const auto* input = common::same_file_as(output, read_from)) {
    return std::unexpected(ToolError::validation(
        fmt::format("output {} is the same file as input {}; name a new file for the archive",
                    quoted(output), quoted(*input))));
  }

  // Only the header is read: a DAT of any kind is refused, whatever its directory
  // holds. A device or a pipe is no DAT, and opening one to look could block.
  if (!S_ISREG(existing.st_mode)) return {};
  const auto header = dat::read_dat_header(output);
  if (header && header->kind() != dat::DatKind::UnrecognizedDat) {
    return std::unexpected(ToolError::validation(fmt::format(
        "output {} is a DAT file; the last argument is the output archive, not an input",
        quoted(output))));
  }
  return {};
}

}  // namespace dat2qpk
