/*
 * Writes an output file through the caller's callback, after refusing an output that is the
 * archive being read. The callback's own `InspectError` is kept aside in `failure`.
 * `write_new_file` only receives a generic error that makes it treat the write as failed.
 */
#include "qpk_tool/safe_output.hpp"

#include <optional>

#include "common/output_file.hpp"

namespace qpk_tool {

std::expected<void, InspectError> write_output_file(
    const std::filesystem::path& archive, const std::filesystem::path& output,
    const std::function<std::expected<void, InspectError>(int fd)>& write) {
  const std::string target = output.string();
  // Truncating the output must not destroy the archive it is read from.
  if (common::same_file_as(output, {&archive, 1}) != nullptr) {
    return std::unexpected(
        InspectError::output(target, common::IoError::other("it is the archive being read")));
  }
  std::optional<InspectError> failure;
  const auto written =
      common::write_new_file(output, [&](int fd) -> std::expected<void, common::IoError> {
        if (auto result = write(fd); !result) {
          failure = std::move(result.error());
          return std::unexpected(common::IoError::other("failed"));
        }
        return {};
      });
  // The callback's error is checked before `written`, so the caller sees the real cause and not
  // the generic "failed" that it provoked.
  if (failure) return std::unexpected(std::move(*failure));
  if (!written) return std::unexpected(InspectError::output(target, written.error()));
  return {};
}

}  // namespace qpk_tool
