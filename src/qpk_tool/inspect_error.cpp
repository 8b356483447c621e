/*
 * Builds each failure's message in full when the error is made. An InspectError holds only that
 * text, with no kind to branch on. exit_status maps a command's expected<bool> to 0, 1 or the
 * rule's failure status. The void overload treats success as true and reuses it.
 */
#include "qpk_tool/inspect_error.hpp"

#include <fmt/format.h>

#include "qpk_tool/json_records.hpp"
#include "qpk_tool/labels.hpp"

namespace qpk_tool {

InspectError InspectError::archive(const common::DatError& error) {
  return InspectError(error.message());
}

InspectError InspectError::archive(const std::filesystem::path& path,
                                   const common::DatError& error) {
  // A PathError message already names the path, so prefixing it again would repeat it.
  if (error.kind() == common::DatError::Kind::PathError) return InspectError(error.message());
  return InspectError(fmt::format("{}: {}", path.string(), error.message()));
}

InspectError InspectError::missing_entry(std::string_view ns, std::uint32_t file_id) {
  return InspectError(fmt::format("Entry {} not found in archive", entry_text(ns, file_id)));
}

InspectError InspectError::output(std::string_view target, const common::IoError& error) {
  return InspectError(fmt::format("Failed to write {}: {}", target, error.message()));
}

InspectError InspectError::listen(std::string_view address, std::string_view reason) {
  return InspectError(
      fmt::format("Failed to listen on {}: {} (--port 0 picks a free port)", address, reason));
}

InspectError InspectError::not_exportable(std::string_view ns, std::uint32_t file_id,
                                          std::uint32_t file_type) {
  // type_text shows the offending type in the same hex form as the listings, e.g. "0x05".
  return InspectError(
      fmt::format("Entry {} is of type {}; only graphics objects (0x01) and setup models (0x02) "
                  "can be exported",
                  entry_text(ns, file_id), type_text(file_type)));
}

InspectError InspectError::undecodable(std::string_view ns, std::uint32_t file_id,
                                       std::string_view what, std::string_view decoder_message) {
  return InspectError(fmt::format("Entry {} does not decode as {}: {}", entry_text(ns, file_id),
                                  what, decoder_message));
}

InspectError InspectError::gltf_encoding(std::string_view ns, std::uint32_t file_id,
                                         std::string_view message) {
  return InspectError(
      fmt::format("Entry {} cannot be written as glTF: {}", entry_text(ns, file_id), message));
}

int exit_status(const std::expected<bool, InspectError>& result, ExitRule rule, std::ostream& out,
                std::ostream& err) {
  // On failure, the JSON error line goes to `out` and `out` is flushed before the "Error:" line is
  // written to `err`. So when both reach one terminal, earlier output appears first.
  if (!result) {
    if (rule.json) out << json_line(error_json(result.error().message()));
    out.flush();
    err << "Error: " << result.error().message() << '\n';
    return rule.failure_status;
  }
  out.flush();
  // A command that succeeded still fails if `out` went bad, which is only known after the flush.
  if (!out) {
    err << "Error: Failed to write standard output\n";
    return rule.failure_status;
  }
  // This is the only place a command's false answer becomes status 1.
  return *result ? 0 : 1;
}

int exit_status(const std::expected<void, InspectError>& result, ExitRule rule, std::ostream& out,
                std::ostream& err) {
  if (!result) {
    // The error is moved into the bool form so that the printing and status rules live in one
    // overload.
    return exit_status(std::expected<bool, InspectError>(std::unexpected(result.error())), rule,
                       out, err);
  }
  return exit_status(std::expected<bool, InspectError>(true), rule, out, err);
}

}  // namespace qpk_tool
