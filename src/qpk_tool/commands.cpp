/*
 * Implements the inspecting commands on top of QpkReader: info prints header fields and
 * per-namespace and per-type totals, list prints index entries as aligned text or JSON lines,
 * extract streams one entry to a file or standard output, and verify runs the reader's check and
 * reports each problem. Failures travel as InspectError, whose factories build one-line messages
 * with labels passed through display_label. parse_command_line fills one *Command struct from the
 * chosen subcommand, and run dispatches it, prints any error as one line and turns the outcome
 * into an exit status.
 */
#include "qpk_tool/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <functional>
#include <map>
#include <span>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "qpk/reader.hpp"
#include "qpk/resource_namespace.hpp"
#include "qpk_tool/diff.hpp"
#include "qpk_tool/export_command.hpp"
#include "qpk_tool/serve/serve_archive.hpp"
#include "qpk_tool/summary.hpp"

namespace qpk_tool {
namespace {

using common::json_string;
using common::parse_hex_u32;
using common::write_all;
using qpk::QpkIndexEntry;
using qpk::QpkReader;

// Only the reader's message is kept; the path is not added here.
std::expected<QpkReader, InspectError> open_archive(const std::filesystem::path& archive) {
  auto reader = QpkReader::open(archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  return std::move(*reader);
}

// A namespace as a column of text: as it is when that is unambiguous, else in
// quotes with escapes, so that a hostile label cannot break a line or the columns.
std::string display_label(std::string_view label) {
  // The quoted form is exactly two characters longer only when no character needed an escape; a
  // space also forces quotes, since inside a plain label it would look like a column break. For
  // example, eor/portal (10 characters) quotes to 12 and is shown plain.
  std::string quoted = common::debug_quoted(label);
  const bool plain = quoted.size() == label.size() + 2 && label.find(' ') == std::string_view::npos;
  return plain ? std::string(label) : quoted;
}

std::string type_text(std::uint32_t type) {
  // At least two uppercase hex digits: 1 gives 0x01, while 0x1A3 gives 0x1A3.
  return fmt::format("0x{:02X}", type);
}

// zstd always comes before pruned; an empty list is shown as "-" in text and [] in JSON.
std::vector<std::string_view> flag_names(const QpkIndexEntry& entry) {
  std::vector<std::string_view> names;
  if (entry.compressed()) names.push_back("zstd");
  if (entry.pruned()) names.push_back("pruned");
  return names;
}

// count_of(1, "entry", "entries") gives "1 entry"; 0 and 2 take the plural.
std::string count_of(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

// The cells after a group's name: how `zstd -l` shows a ratio, original size over
// stored size.
std::vector<std::string> totals_cells(std::string name, const EntryTotals& totals) {
  // For example, 3000 uncompressed bytes stored in 1000 give "3.000"; a group with nothing stored
  // shows "-" instead of dividing by zero.
  return {std::move(name),
          std::to_string(totals.entries),
          std::to_string(totals.pruned),
          std::to_string(totals.stored),
          std::to_string(totals.uncompressed),
          totals.stored == 0
              ? "-"
              : fmt::format("{:.3f}", static_cast<double>(totals.uncompressed) / totals.stored)};
}

// A text table: the first column left-aligned, the others right-aligned, two
// spaces apart, with an optional rule of dashes between rows.
class Table {
 public:
  // The header is row 0, and its length fixes the column count that every added row must match.
  explicit Table(std::vector<std::string> header) { rows_.push_back(std::move(header)); }

  void add(std::vector<std::string> row) {
    assert(row.size() == rows_.front().size());
    rows_.push_back(std::move(row));
  }
  // An empty row is the marker that print turns into a rule; it adds nothing to the widths.
  void rule() { rows_.emplace_back(); }

  void print(std::ostream& out) const {
    // Each column is as wide as its widest cell over all rows, header included.
    std::vector<std::size_t> widths(rows_.front().size(), 0);
    for (const auto& row : rows_) {
      for (std::size_t i = 0; i < row.size(); ++i)
        widths[i] = std::max(widths[i], row[i].size());
    }
    std::size_t line_width = 0;
    for (const std::size_t width : widths)
      line_width += width;
    // Two spaces separate neighbouring columns: widths 9, 7 and 6 give 22 + 4 = 26 dashes in a
    // rule, the full width of a printed row.
    line_width += 2 * (widths.size() - 1);
    for (const auto& row : rows_) {
      if (row.empty()) {
        out << std::string(line_width, '-') << '\n';
        continue;
      }
      // The first column is padded on the right and the others on the left, so numbers line up at
      // their last digit.
      std::string line = fmt::format("{:<{}}", row[0], widths[0]);
      for (std::size_t i = 1; i < row.size(); ++i) {
        line += fmt::format("  {:>{}}", row[i], widths[i]);
      }
      out << line << '\n';
    }
  }

 private:
  std::vector<std::vector<std::string>> rows_;
};

// Streams the entry to `write`; a failure of `write` is reported as an output
// error on `target`, any other as an archive error.
std::expected<void, InspectError> copy_entry(
    const QpkReader& reader, const QpkIndexEntry& entry, std::string_view target,
    const std::function<std::expected<void, common::IoError>(common::ByteSpan)>& write) {
  // The reader sees only a DatError, so the write's own IoError is kept aside here to tell an
  // output failure from a damaged archive once the stream stops.
  std::optional<common::IoError> write_failure;
  const auto streamed =
      reader.stream(entry, [&](common::ByteSpan piece) -> std::expected<void, common::DatError> {
        if (auto written = write(piece); !written) {
          write_failure = written.error();
          return std::unexpected(common::DatError::io(written.error()));
        }
        return {};
      });
  if (streamed) return {};
  // A recorded write failure wins over the archive error it was turned into.
  if (write_failure) return std::unexpected(InspectError::output(target, *write_failure));
  return std::unexpected(InspectError::archive(streamed.error()));
}

std::expected<void, InspectError> extract_to_file(const QpkReader& reader,
                                                  const std::filesystem::path& archive,
                                                  const QpkIndexEntry& entry,
                                                  const std::filesystem::path& output) {
  const std::string target = output.string();
  // Truncating the output must not destroy the archive it is read from.
  std::error_code not_there;
  // The error code is ignored: when the output does not exist yet, equivalent reports false and
  // the extraction goes on. Without this check, O_TRUNC would empty the archive before its entry
  // is read.
  if (std::filesystem::equivalent(archive, output, not_there)) {
    return std::unexpected(
        InspectError::output(target, common::IoError::other("it is the archive being read")));
  }
  // Mode 0666 is reduced by the process umask; an existing file is truncated.
  const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected(InspectError::output(target, common::IoError::from_errno(errno)));
  struct stat info {};
  // This is taken before any write, so the clean-up below knows whether the target is a regular
  // file.
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  auto copied = copy_entry(reader, entry, target,
                           [fd](common::ByteSpan piece) { return write_all(fd, piece); });
  // A close failure only replaces a success, so an earlier write error is the one reported.
  if (::close(fd) != 0 && copied) {
    copied = std::unexpected(InspectError::output(target, common::IoError::from_errno(errno)));
  }
  // A partial file would pass for the entry's data; a device or a pipe is left alone.
  if (!copied && regular) ::unlink(output.c_str());
  return copied;
}

// A problem as one line. Corruption texts about an entry name it already; other
// errors (a failed read) are given its name here.
std::string problem_line(const qpk::QpkProblem& problem) {
  // With no entry, the problem concerns the archive as a whole. Otherwise a read failure on
  // eor/portal 0x2A, for example, becomes "entry eor/portal:0x0000002A: <message>".
  if (problem.entry == nullptr || problem.error.kind() == common::DatError::Kind::Corruption) {
    return problem.error.message();
  }
  return fmt::format("entry {}:0x{:08X}: {}", display_label(problem.entry->ns.label()),
                     problem.entry->file_id, problem.error.message());
}

}  // namespace

InspectError InspectError::archive(const common::DatError& error) {
  return InspectError(error.message());
}

// A PathError's message is used as it is; any other is prefixed with the path, as in "a.qpk:
// <message>".
InspectError InspectError::archive(const std::filesystem::path& path,
                                   const common::DatError& error) {
  if (error.kind() == common::DatError::Kind::PathError) return InspectError(error.message());
  return InspectError(fmt::format("{}: {}", path.string(), error.message()));
}

// For example, ("eor/portal", 0x2A) gives "Entry eor/portal:0x0000002A not found in archive"; the
// id is always padded to eight digits.
InspectError InspectError::missing_entry(std::string_view ns, std::uint32_t file_id) {
  return InspectError(
      fmt::format("Entry {}:0x{:08X} not found in archive", display_label(ns), file_id));
}

InspectError InspectError::output(std::string_view target, const common::IoError& error) {
  return InspectError(fmt::format("Failed to write {}: {}", target, error.message()));
}

InspectError InspectError::listen(std::string_view address, std::string_view reason) {
  return InspectError(
      fmt::format("Failed to listen on {}: {} (--port 0 picks a free port)", address, reason));
}

// The type goes through type_text, so type 3 reads 0x03.
InspectError InspectError::not_exportable(std::string_view ns, std::uint32_t file_id,
                                          std::uint32_t file_type) {
  return InspectError(fmt::format(
      "Entry {}:0x{:08X} is of type {}; only graphics objects (0x01) and setup models (0x02) "
      "can be exported",
      display_label(ns), file_id, type_text(file_type)));
}

InspectError InspectError::undecodable(std::string_view ns, std::uint32_t file_id,
                                       std::string_view what, std::string_view decoder_message) {
  return InspectError(fmt::format("Entry {}:0x{:08X} does not decode as {}: {}", display_label(ns),
                                  file_id, what, decoder_message));
}

InspectError InspectError::gltf_encoding(std::string_view ns, std::uint32_t file_id,
                                         std::string_view message) {
  return InspectError(fmt::format("Entry {}:0x{:08X} cannot be written as glTF: {}",
                                  display_label(ns), file_id, message));
}

// Header fields come first, then two tables of EntryTotals from summarize: one row per namespace
// followed by a rule and a total row, then one row per type code with no total.
std::expected<void, InspectError> print_info(const std::filesystem::path& archive,
                                             std::ostream& out) {
  const auto reader = open_archive(archive);
  if (!reader) return std::unexpected(reader.error());
  const auto& header = reader->header();
  // Names are padded to 17 columns so the values line up: "version" is followed by ten spaces.
  const auto field = [&](std::string_view name, const std::string& value) {
    out << fmt::format("{:<17}{}\n", name, value);
  };
  field("archive", archive.string());
  field("file size", fmt::format("{} bytes", reader->file_size()));
  field("version", std::to_string(header.version));
  field("entries", std::to_string(header.entry_count));
  field("index offset", std::to_string(header.index_offset));
  field("namespace table", fmt::format("{} bytes, {}", header.namespace_table_size,
                                       count_of(reader->namespaces().size(), "row", "rows")));

  const ArchiveSummary summary = summarize(*reader);
  Table namespaces({"namespace", "entries", "pruned", "stored", "uncompressed", "ratio"});
  for (const auto& [label, group] : summary.namespaces)
    namespaces.add(totals_cells(display_label(label), group));
  namespaces.rule();
  namespaces.add(totals_cells("total", summary.total));
  out << '\n';
  namespaces.print(out);

  Table types({"type", "entries", "pruned", "stored", "uncompressed", "ratio"});
  for (const auto& [type, group] : summary.types)
    types.add(totals_cells(type_text(type), group));
  out << '\n';
  types.print(out);
  return {};
}

std::expected<void, InspectError> print_info_json(const std::filesystem::path& archive,
                                                  std::ostream& out) {
  const auto reader = open_archive(archive);
  if (!reader) return std::unexpected(reader.error());
  // The whole object is built by info_json; only opening the archive can fail here.
  out << info_json(archive, *reader);
  return {};
}

// Entries are printed namespace by namespace in the reader's row order; the namespace filter skips
// whole rows, and the type filter skips single entries.
std::expected<void, InspectError> print_list(const std::filesystem::path& archive,
                                             const ListFilter& filter, bool json,
                                             std::ostream& out) {
  const auto reader = open_archive(archive);
  if (!reader) return std::unexpected(reader.error());
  // Labels were checked on open, so equal labels mean equal namespaces.
  const auto wanted = [&](const qpk::QpkNamespaceRange& row) {
    return !filter.ns || row.ns.label() == *filter.ns;
  };

  // The label column is at least as wide as its heading and as the widest shown label among the
  // wanted rows; the type filter does not narrow it.
  std::size_t label_width = std::string_view("namespace").size();
  for (const auto& row : reader->namespaces()) {
    if (wanted(row)) label_width = std::max(label_width, display_label(row.ns.label()).size());
  }
  // JSON output has no heading: each entry is one self-contained object per line.
  if (!json) {
    out << fmt::format("{:<{}}  {:<10}  {:<10}  {:>10}  {:>10}  {}\n", "namespace", label_width,
                       "id", "type", "size", "stored", "flags");
  }
  for (const auto& row : reader->namespaces()) {
    if (!wanted(row)) continue;
    // In JSON the label is escaped as a JSON string instead of quoted for display.
    const std::string label = json ? json_string(row.ns.label()) : display_label(row.ns.label());
    for (const auto& entry : reader->entries(row)) {
      if (filter.type && entry.file_type != *filter.type) continue;
      const auto flags = flag_names(entry);
      if (json) {
        std::vector<std::string> quoted;
        for (const auto name : flags)
          quoted.push_back(json_string(name));
        // There is one object per entry, for example
        // {"namespace":"eor/portal","id":"0x0000002A","type":"0x01","size":4096,"stored":1200,"offset":64,"flags":["zstd"]};
        // the id and type are hex strings, while sizes and offset are plain numbers.
        out << fmt::format(
            "{{\"namespace\":{},\"id\":\"0x{:08X}\",\"type\":\"{}\",\"size\":{},\"stored\":{},"
            "\"offset\":{},\"flags\":[{}]}}\n",
            label, entry.file_id, type_text(entry.file_type), entry.uncompressed_size,
            entry.stored_size, entry.data_offset, fmt::join(quoted, ","));
      } else {
        // Flags are joined with commas, as in zstd,pruned, or shown as - when there are none.
        out << fmt::format("{:<{}}  0x{:08X}  {:<10}  {:>10}  {:>10}  {}\n", label, label_width,
                           entry.file_id, type_text(entry.file_type), entry.uncompressed_size,
                           entry.stored_size,
                           flags.empty() ? "-" : fmt::format("{}", fmt::join(flags, ",")));
      }
    }
  }
  return {};
}

std::expected<void, InspectError> extract_entry(const std::filesystem::path& archive,
                                                std::string_view ns, std::uint32_t file_id,
                                                const std::optional<std::filesystem::path>& output,
                                                std::ostream& out) {
  const auto reader = open_archive(archive);
  if (!reader) return std::unexpected(reader.error());
  // A null pointer means the pair is absent from the index.
  const QpkIndexEntry* entry = reader->find(ns, file_id);
  if (entry == nullptr) return std::unexpected(InspectError::missing_entry(ns, file_id));
  if (output) return extract_to_file(*reader, archive, *entry, *output);
  // Without -o the data goes to `out`; a stream that has gone bad after a piece is reported as a
  // write failure on standard output.
  return copy_entry(*reader, *entry, "standard output",
                    [&out](common::ByteSpan piece) -> std::expected<void, common::IoError> {
                      out.write(reinterpret_cast<const char*>(piece.data()),
                                static_cast<std::streamsize>(piece.size()));
                      if (!out) return std::unexpected(common::IoError::other("the stream failed"));
                      return {};
                    });
}

std::expected<bool, InspectError> verify_archive(const std::filesystem::path& archive,
                                                 std::ostream& out) {
  // check hands each problem to the callback as it is found, so problem lines come before the
  // summary line; an error result is reported as an archive error instead of a problem count.
  const auto summary = QpkReader::check(
      archive, [&](const qpk::QpkProblem& problem) { out << problem_line(problem) << '\n'; });
  if (!summary) return std::unexpected(InspectError::archive(summary.error()));
  // true means intact, which run turns into status 0; false gives 1 after the count line.
  if (summary->problems == 0) {
    out << fmt::format("{}: OK, {} in {}, {} of data\n", archive.string(),
                       count_of(summary->entries, "entry", "entries"),
                       count_of(summary->namespaces, "namespace", "namespaces"),
                       count_of(summary->data_bytes, "byte", "bytes"));
    return true;
  }
  out << fmt::format("{}: {} found\n", archive.string(),
                     count_of(summary->problems, "problem", "problems"));
  return false;
}

std::expected<bool, InspectError> verify_archive_json(const std::filesystem::path& archive,
                                                      std::ostream& out) {
  const auto summary = QpkReader::check(archive, [&](const qpk::QpkProblem& problem) {
    const auto* entry = problem.entry;
    // Each problem is one JSON line; namespace and file_id are null when the problem concerns no
    // single entry.
    out << fmt::format(R"({{"problem":{},"namespace":{},"file_id":{}}})"
                       "\n",
                       json_string(problem_line(problem)),
                       entry ? json_string(entry->ns.label()) : "null",
                       entry ? fmt::format("\"0x{:08X}\"", entry->file_id) : "null");
  });
  if (!summary) return std::unexpected(InspectError::archive(summary.error()));
  // The summary object comes last, after every problem line, and intact is true only at zero
  // problems.
  out << fmt::format(
      R"({{"summary":{{"archive":{},"intact":{},"problems":{},"namespaces":{},"entries":{},)"
      R"("data_bytes":{}}}}})"
      "\n",
      json_string(archive.string()), summary->problems == 0, summary->problems, summary->namespaces,
      summary->entries, summary->data_bytes);
  return summary->problems == 0;
}

std::string namespace_text(std::string_view label) {
  return display_label(label);
}

// Row 0 is the header and must exist; later empty rows become rules, as in Table.
void print_table(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
  assert(!rows.empty());
  Table table(rows.front());
  for (const auto& row : std::span(rows).subspan(1)) {
    if (row.empty()) {
      table.rule();
    } else {
      table.add(row);
    }
  }
  table.print(out);
}

// The subcommands share `archive`, `ns` and `output`: exactly one subcommand is parsed, so only
// its options fill them, and the branches after parsing copy them into the chosen command. The
// count checks there leave an option that was not given unset in that command.
std::expected<Command, int> parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                               std::ostream& err) {
  CLI::App app("Inspects, verifies and extracts QPK archives", "qpk");
  app.set_version_flag("-V,--version", fmt::format("qpk {}", VERSION));
  app.require_subcommand(1);
  app.failure_message(CLI::FailureMessage::help);

  std::string archive;
  // Returning an empty string tells CLI11 the value is valid; otherwise the format's reason
  // becomes the error.
  const CLI::Validator namespace_label(
      [](std::string& text) {
        const auto ns = qpk::ResourceNamespace::create(text);
        return ns ? std::string() : ns.error().message();
      },
      "");
  // A hex value handed to `store`; a bad one is refused as the option's invalid value.
  const auto add_hex = [](CLI::App* command, std::string name, std::string help,
                          std::function<void(std::uint32_t)> store) {
    // "-t,--type" is named "--type" in messages.
    const std::string shown = name.substr(name.rfind(',') + 1);
    // The text is parsed inside the callback, so a bad value raises ValidationError during
    // parsing, and CLI11 reports it under the shown name, such as --type.
    return command->add_option_function<std::string>(
        name,
        [shown, store](const std::string& text) {
          const auto value = parse_hex_u32(text);
          if (!value) throw CLI::ValidationError(shown, value.error());
          store(*value);
        },
        std::move(help));
  };
  // Every subcommand writes its ARCHIVE into the one shared string.
  const auto add_archive = [&](CLI::App* command) {
    command->add_option("ARCHIVE", archive, "QPK archive")->required()->type_name("FILE");
  };

  ListCommand list;
  ExtractCommand extract;
  std::string ns;
  std::string output;

  auto* info_command =
      app.add_subcommand("info", "Show the header and entry statistics per namespace and type");
  add_archive(info_command);
  bool info_json = false;
  info_command->add_flag("--json", info_json, "Print one JSON object");

  auto* list_command = app.add_subcommand("list", "List the entries in index order");
  add_archive(list_command);
  list_command->add_option("-n,--namespace", ns, "Only entries of this namespace")
      ->check(namespace_label)
      ->type_name("NAMESPACE");
  // The callback writes straight into the list command's filter, so the filter stays unset unless
  // -t is given.
  add_hex(list_command, "-t,--type", "Only entries of this type code, in hex (0x01 or 1)",
          [&](std::uint32_t type) { list.filter.type = type; })
      ->type_name("CODE");
  list_command->add_flag("--json", list.json, "Print one JSON object per line");

  auto* extract_command =
      app.add_subcommand("extract", "Write an entry's uncompressed data to a file or stdout");
  add_archive(extract_command);
  extract_command->add_option("NAMESPACE", ns, "Namespace of the entry, e.g. eor/portal")
      ->required()
      ->check(namespace_label)
      ->type_name("NAMESPACE");
  // ID is a required positional; the hex callback fills the extract command's file_id.
  add_hex(extract_command, "ID", "File id in hex, 0x prefix optional",
          [&](std::uint32_t id) { extract.file_id = id; })
      ->required()
      ->type_name("HEX");
  extract_command->add_option("-o,--output", output, "Write to this file instead of stdout")
      ->type_name("FILE");

  auto* verify_command = app.add_subcommand(
      "verify", "Check the whole structure and decompress every entry; exit 1 when damaged");
  add_archive(verify_command);
  bool verify_json = false;
  verify_command->add_flag("--json", verify_json,
                           "Print one JSON object per problem, then a summary object");

  DiffCommand diff;
  std::string old_archive;
  std::string new_archive;
  auto* diff_command = app.add_subcommand(
      "diff", "Show the entries added, removed or changed; exit 0 when the same, 1 when not");
  diff_command->add_option("OLD", old_archive, "The archive before")->required()->type_name("FILE");
  diff_command->add_option("NEW", new_archive, "The archive after")->required()->type_name("FILE");
  diff_command->add_option("-n,--namespace", ns, "Only entries of this namespace")
      ->check(namespace_label)
      ->type_name("NAMESPACE");
  // This uses the same hex parsing as list, but writes into diff's filter.
  add_hex(diff_command, "-t,--type", "Only entries of this type code (on either side), in hex",
          [&](std::uint32_t type) { diff.filter.type = type; })
      ->type_name("CODE");
  diff_command->add_flag("--json", diff.json, "Print JSON lines");
  diff_command->add_flag("--summary", diff.summary_only, "Print only the summary");

  ServeCommand serve;
  auto* serve_command = app.add_subcommand(
      "serve", "Serve the archive and a page to browse it over HTTP until Ctrl-C");
  add_archive(serve_command);
  serve_command->add_option("--host", serve.host, "Address to listen on")
      ->capture_default_str()
      ->type_name("HOST");
  // Range rejects ports outside 0 to 65535 before the value reaches serve.
  serve_command->add_option("--port", serve.port, "Port to listen on; 0 picks a free one")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535))
      ->type_name("PORT");
  ExportCommand export_entry;
  std::string export_filter_ns;
  std::string export_dir;
  auto* export_command = app.add_subcommand(
      "export", "Write a graphics object or setup model as glTF, or many of them to a directory");
  add_archive(export_command);
  // NAMESPACE and ID are kept to wire the dependencies below: -o needs both, while --out-dir
  // excludes both and -o.
  auto* export_ns =
      export_command->add_option("NAMESPACE", export_entry.ns, "Namespace of the entry")
          ->check(namespace_label)
          ->type_name("NAMESPACE");
  auto* export_id =
      add_hex(export_command, "ID", "File id in hex, 0x prefix optional", [&](std::uint32_t id) {
        export_entry.file_id = id;
      })->type_name("HEX");
  auto* export_output =
      export_command
          ->add_option("-o,--output", output,
                       "Write the entry to this file: binary glTF for .glb, JSON for .gltf")
          ->check(CLI::Validator(
              [](std::string& text) {
                // gltf_format_of decides from the file name; a name it does not recognise is
                // refused at parse time.
                return gltf_format_of(text) ? std::string()
                                            : std::string(
                                                  "the file name must end in .glb or "
                                                  ".gltf");
              },
              ""))
          ->type_name("FILE")
          ->needs(export_ns)
          ->needs(export_id);
  auto* export_out_dir =
      export_command
          ->add_option("--out-dir", export_dir,
                       "Write every graphics object and setup model to DIR/NS_ID.glb instead")
          ->type_name("DIR")
          ->excludes(export_ns)
          ->excludes(export_id)
          ->excludes(export_output);
  // Types other than 0x01 and 0x02 are refused while parsing, and -t is accepted only together
  // with --out-dir.
  add_hex(export_command, "-t,--type", "With --out-dir: only entries of this type, 0x01 or 0x02",
          [&](std::uint32_t type) {
            if (type != 0x01 && type != 0x02) {
              throw CLI::ValidationError("--type", "only types 0x01 and 0x02 can be exported");
            }
            export_entry.filter.type = type;
          })
      ->type_name("CODE")
      ->needs(export_out_dir);
  export_command
      ->add_option("-n,--namespace", export_filter_ns, "With --out-dir: only this namespace")
      ->check(namespace_label)
      ->type_name("NAMESPACE")
      ->needs(export_out_dir);
  export_command
      ->add_option("--parts-namespace", export_entry.parts_ns,
                   "Namespace of the graphics objects that setups are made of")
      ->check(namespace_label)
      ->type_name("NAMESPACE")
      ->capture_default_str();
  // This runs after the export options are parsed; since --out-dir excludes --output, it leaves
  // exactly one of the two.
  export_command->callback([&] {
    if (export_command->count("--out-dir") == 0 && export_command->count("--output") == 0) {
      throw CLI::RequiredError("--output or --out-dir");
    }
  });

  // A RequiredError with words left over is reported as those extra words, reversed into typed
  // order; help and version exit with 0, and every other error with 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // A mistyped command word leaves the command missing: name the word, not the gap.
    // (ExtrasError lists its words last to first.)
    auto unparsed = app.remaining();
    std::ranges::reverse(unparsed);
    const int status = dynamic_cast<const CLI::RequiredError*>(&error) && !unparsed.empty()
                           ? app.exit(CLI::ExtrasError(unparsed), out, err)
                           : app.exit(error, out, err);
    return std::unexpected(status == 0 ? 0 : 2);
  }

  // Info and verify are built whole here; the others were partly filled by their callbacks and get
  // the shared values copied in.
  if (*info_command) return InfoCommand{.archive = archive, .json = info_json};
  if (*list_command) {
    list.archive = archive;
    // ns is shared, so the filter takes it only when -n was given to list; otherwise the filter
    // stays unset and admits every namespace.
    if (list_command->count("--namespace") > 0) list.filter.ns = ns;
    return list;
  }
  if (*extract_command) {
    extract.archive = archive;
    extract.ns = ns;
    if (extract_command->count("--output") > 0) extract.output = output;
    return extract;
  }
  if (*diff_command) {
    diff.old_archive = old_archive;
    diff.new_archive = new_archive;
    if (diff_command->count("--namespace") > 0) diff.filter.ns = ns;
    return diff;
  }
  if (*serve_command) {
    serve.archive = archive;
    return serve;
  }
  if (*export_command) {
    export_entry.archive = archive;
    // Only the options actually given are copied, so the command can see which of -o and --out-dir
    // was used.
    if (export_command->count("--output") > 0) export_entry.output = output;
    if (export_command->count("--out-dir") > 0) export_entry.out_dir = export_dir;
    if (export_command->count("--namespace") > 0) export_entry.filter.ns = export_filter_ns;
    return export_entry;
  }
  // With exactly one subcommand required, verify is the only one left.
  assert(*verify_command);
  return VerifyCommand{.archive = archive, .json = verify_json};
}

int run(const Command& command, std::ostream& out, std::ostream& err) {
  // Lifts a void result to true so that every branch yields the same answer type; verify and diff
  // return their own bool.
  const auto succeeded =
      [](std::expected<void, InspectError> result) -> std::expected<bool, InspectError> {
    if (!result) return std::unexpected(std::move(result.error()));
    return true;
  };
  const std::expected<bool, InspectError> result = std::visit(
      [&](const auto& c) -> std::expected<bool, InspectError> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, InfoCommand>) {
          return succeeded(c.json ? print_info_json(c.archive, out) : print_info(c.archive, out));
        } else if constexpr (std::is_same_v<T, ListCommand>) {
          return succeeded(print_list(c.archive, c.filter, c.json, out));
        } else if constexpr (std::is_same_v<T, ExtractCommand>) {
          return succeeded(extract_entry(c.archive, c.ns, c.file_id, c.output, out));
        } else if constexpr (std::is_same_v<T, DiffCommand>) {
          return diff_archives(c, out);
        } else if constexpr (std::is_same_v<T, ServeCommand>) {
          return succeeded(serve::serve_archive(
              {.archive = c.archive, .host = c.host, .port = c.port}, out, err));
        } else if constexpr (std::is_same_v<T, ExportCommand>) {
          return run_export(c, out, err);
        } else {
          return c.json ? verify_archive_json(c.archive, out) : verify_archive(c.archive, out);
        }
      },
      command);
  // Flushed before `out` is tested, so a failure still held in its buffer shows up below.
  out.flush();
  // diff's answer is its status, so a failure must not read as "they differ".
  const int failed = std::holds_alternative<DiffCommand>(command) ? 2 : 1;
  if (!result) {
    err << "Error: " << result.error().message() << '\n';
    return failed;
  }
  // A result may succeed while the stream behind it failed, as when a table is printed to a stream
  // that went bad; that still counts as a failure.
  if (!out) {
    err << "Error: Failed to write standard output\n";
    return failed;
  }
  // A false answer (damage found, or archives that differ) gives 1; for diff, a failure gives 2
  // instead, so 1 always means a real difference.
  return *result ? 0 : 1;
}

}  // namespace qpk_tool
