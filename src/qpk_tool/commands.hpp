// The qpk program: looks into a finished QPK archive (its header and statistics,
// its index, one entry's data) and checks it end to end. Each command writes to
// the stream it is given, so that tests see exactly what a user would.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/version.hpp"

namespace qpk_tool {

inline constexpr std::string_view VERSION = common::PROJECT_VERSION;

// Why a command failed; `main` prints "Error: " and the message.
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

struct ListFilter {
  std::optional<std::string> ns;
  std::optional<std::uint32_t> type;
};

// Header fields, then entry counts, sizes and compression ratios per namespace and
// per type code, with totals.
[[nodiscard]] std::expected<void, InspectError> print_info(const std::filesystem::path& archive,
                                                           std::ostream& out);
// The same as one JSON object: the header, the rows per namespace and per type code,
// and the totals.
[[nodiscard]] std::expected<void, InspectError> print_info_json(
    const std::filesystem::path& archive, std::ostream& out);
// One line per entry that passes `filter`, in index order: a table under a header
// line, or one JSON object per line.
[[nodiscard]] std::expected<void, InspectError> print_list(const std::filesystem::path& archive,
                                                           const ListFilter& filter, bool json,
                                                           std::ostream& out);
// Writes the data of (ns, file_id) to `output`, or to `out` when there is none. A
// file left incomplete by a failure is removed.
[[nodiscard]] std::expected<void, InspectError> extract_entry(
    const std::filesystem::path& archive, std::string_view ns, std::uint32_t file_id,
    const std::optional<std::filesystem::path>& output, std::ostream& out);
// Checks the structure and reads back every entry, one line per problem, then a
// summary line → whether the archive is intact.
[[nodiscard]] std::expected<bool, InspectError> verify_archive(const std::filesystem::path& archive,
                                                               std::ostream& out);
// The same as JSON lines: one object per problem, then a summary object.
[[nodiscard]] std::expected<bool, InspectError> verify_archive_json(
    const std::filesystem::path& archive, std::ostream& out);

// A namespace label as the text commands show it in a column: as it is when that
// is unambiguous, else quoted with escapes.
std::string namespace_text(std::string_view label);
// Prints `rows` as `info` prints its tables: the first row is the header, an empty
// row is a rule of dashes; the first column is left-aligned, the others right.
void print_table(const std::vector<std::vector<std::string>>& rows, std::ostream& out);

struct InfoCommand {
  std::filesystem::path archive;
  bool json = false;
};
struct ListCommand {
  std::filesystem::path archive;
  ListFilter filter;
  bool json = false;
};
struct ExtractCommand {
  std::filesystem::path archive;
  std::string ns;
  std::uint32_t file_id = 0;
  std::optional<std::filesystem::path> output;
};
struct VerifyCommand {
  std::filesystem::path archive;
  bool json = false;
};
// One entry to a .glb or .gltf file, or, with `out_dir`, every graphics object and
// setup model that passes `filter` to a .glb file each.
struct ExportCommand {
  std::filesystem::path archive;
  std::string ns;
  std::uint32_t file_id = 0;
  std::filesystem::path output;
  std::optional<std::filesystem::path> out_dir;
  ListFilter filter;
  // Where a setup's parts are looked up.
  std::string parts_ns = "eor/portal";
};
struct DiffCommand {
  std::filesystem::path old_archive;
  std::filesystem::path new_archive;
  ListFilter filter;
  bool json = false;
  bool summary_only = false;
};
struct ServeCommand {
  std::filesystem::path archive;
  std::string host = "127.0.0.1";
  int port = 8080;
};
using Command = std::variant<InfoCommand, ListCommand, ExtractCommand, VerifyCommand, DiffCommand,
                             ServeCommand, ExportCommand>;

// The command line → the command, or the exit status once the parser has printed
// help or the version to `out` (0) or a usage error to `err` (2).
[[nodiscard]] std::expected<Command, int> parse_command_line(int argc, const char* const* argv,
                                                             std::ostream& out, std::ostream& err);

// Runs the command → the exit status: 0 when it succeeded (and, for verify, the
// archive is intact), 1 otherwise; a failure is one "Error: ..." line on `err`.
// diff, like diff(1): 0 when the archives hold the same content, 1 when they
// differ, 2 when it failed.
int run(const Command& command, std::ostream& out, std::ostream& err);

}  // namespace qpk_tool
