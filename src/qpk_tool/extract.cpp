/*
 * Implements `qpk extract`: it registers the subcommand's arguments with CLI11, then opens the
 * archive, looks the entry up by namespace and id, and streams its uncompressed data into a file
 * or onto an output stream. Both destinations go through copy_entry, which wraps a writer callback
 * so that a failed write and a failed archive read can be told apart after streaming ends.
 * run_extract turns the outcome into an exit status through exit_status.
 */
#include "qpk_tool/extract.hpp"

#include <functional>

#include "common/file_io.hpp"
#include "qpk/reader.hpp"
#include "qpk_tool/cli.hpp"
#include "qpk_tool/safe_output.hpp"

namespace qpk_tool {
namespace {

using qpk::QpkIndexEntry;
using qpk::QpkReader;

// Streams the entry to `write`; a failure of `write` is reported as an output
// error on `target`, any other as an archive error.
std::expected<void, InspectError> copy_entry(
    const QpkReader& reader, const QpkIndexEntry& entry, std::string_view target,
    const std::function<std::expected<void, common::IoError>(common::ByteSpan)>& write) {
  // The stream callback can only fail with a DatError, so the writer's own IoError is kept here;
  // without it, a write failure would be reported as a damaged archive.
  std::optional<common::IoError> write_failure;
  const auto streamed =
      reader.stream(entry, [&](common::ByteSpan piece) -> std::expected<void, common::DatError> {
        if (auto written = write(piece); !written) {
          write_failure = written.error();
          // The IoError is also wrapped as a DatError so the callback can fail at all. The saved
          // copy in write_failure is what picks the message.
          return std::unexpected(common::DatError::io(written.error()));
        }
        return {};
      });
  if (streamed) return {};
  // A failed write also leaves `streamed` holding an error, so write_failure must be checked
  // first. That way the message names the output target rather than the archive.
  if (write_failure) return std::unexpected(InspectError::output(target, *write_failure));
  return std::unexpected(InspectError::archive(streamed.error()));
}

}  // namespace

CLI::App* add_extract_command(CLI::App& app, ExtractOptions& options) {
  auto* command =
      app.add_subcommand("extract", "Write an entry's uncompressed data to a file or stdout");
  add_archive_argument(*command, options.archive);
  command->add_option("NAMESPACE", options.ns, "Namespace of the entry, e.g. eor/portal")
      ->required()
      ->check(namespace_label())
      ->type_name("NAMESPACE");
  // The parsed id reaches options.file_id only through this callback.
  add_hex_option(*command, "ID", "File id in hex, 0x prefix optional",
                 [&options](std::uint32_t id) { options.file_id = id; })
      ->required()
      ->type_name("HEX");
  // `output` stays empty unless -o is given, and extract_entry then writes to `out`.
  command
      ->add_option_function<std::string>(
          "-o,--output", [&options](const std::string& path) { options.output = path; },
          "Write to this file instead of stdout")
      ->type_name("FILE");
  return command;
}

int run_extract(const ExtractOptions& options, std::ostream& out, std::ostream& err) {
  // The default ExitRule means no JSON error line and a failure status of 1.
  return exit_status(
      extract_entry(options.archive, options.ns, options.file_id, options.output, out), {}, out,
      err);
}

std::expected<void, InspectError> extract_entry(const std::filesystem::path& archive,
                                                std::string_view ns, std::uint32_t file_id,
                                                const std::optional<std::filesystem::path>& output,
                                                std::ostream& out) {
  const auto reader = QpkReader::open(archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  // find returns nullptr when no entry has this namespace and id.
  const QpkIndexEntry* entry = reader->find(ns, file_id);
  if (entry == nullptr) return std::unexpected(InspectError::missing_entry(ns, file_id));
  if (output) {
    return write_output_file(archive, *output, [&](int fd) {
      // The error target is the path text, so a write failure names the file.
      return copy_entry(*reader, *entry, output->string(),
                        [fd](common::ByteSpan piece) { return common::write_all(fd, piece); });
    });
  }
  return copy_entry(*reader, *entry, "standard output",
                    [&out](common::ByteSpan piece) -> std::expected<void, common::IoError> {
                      // The ostream takes chars, so the byte span is reinterpreted. The stream's
                      // state is checked after every piece.
                      out.write(reinterpret_cast<const char*>(piece.data()),
                                static_cast<std::streamsize>(piece.size()));
                      // An ostream carries no system error code, so the failure can only be
                      // described generically.
                      if (!out) return std::unexpected(common::IoError::other("the stream failed"));
                      return {};
                    });
}

}  // namespace qpk_tool
