// Why a qpk command failed, and how a command's outcome becomes its exit status.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace qpk_tool {

// Why a command failed; the program prints "Error: " and the message.
class InspectError {
 public:
  // The archive cannot be opened, is damaged, or an entry cannot be read.
  static InspectError archive(const common::DatError& error);
  // As above, naming `path` where the message does not already, for a command that
  // reads more than one archive.
  static InspectError archive(const std::filesystem::path& path, const common::DatError& error);
  static InspectError missing_entry(std::string_view ns, std::uint32_t file_id);
  // The extracted data cannot be written to `target` ("standard output" or a path).
  static InspectError output(std::string_view target, const common::IoError& error);
  // The server cannot listen on `address` (host:port), for the system's `reason`.
  static InspectError listen(std::string_view address, std::string_view reason);
  // An entry that `qpk export` cannot turn into a scene: of another type, not
  // decodable as its type says (`decoder_message`), or refused by the glTF writer.
  static InspectError not_exportable(std::string_view ns, std::uint32_t file_id,
                                     std::uint32_t file_type);
  static InspectError undecodable(std::string_view ns, std::uint32_t file_id, std::string_view what,
                                  std::string_view decoder_message);
  static InspectError gltf_encoding(std::string_view ns, std::uint32_t file_id,
                                    std::string_view message);

  const std::string& message() const { return message_; }

 private:
  explicit InspectError(std::string message) : message_(std::move(message)) {}
  std::string message_;
};

// How a command reports its outcome.
struct ExitRule {
  // A failure is also one {"error": …} line on `out`, so that a script reading JSON
  // lines sees it.
  bool json = false;
  // The status of a failure: 1, or 2 for a command whose answer is 0 or 1 (diff).
  int failure_status = 1;
};

// The exit status of a command that returned `result`: 0 when it succeeded with
// true, 1 when with false, `rule.failure_status` when it failed (after one
// "Error: ..." line on `err`) or when `out` could not be written.
int exit_status(const std::expected<bool, InspectError>& result, ExitRule rule, std::ostream& out,
                std::ostream& err);
// The same for a command whose success has no answer of its own.
int exit_status(const std::expected<void, InspectError>& result, ExitRule rule, std::ostream& out,
                std::ostream& err);

}  // namespace qpk_tool
