/*
 * Implements `qpk info`, which prints the same archive facts either as aligned text or as one JSON
 * line. The text path prints the header fields as name/value lines. It then prints two tables
 * built from summarize(): one row per namespace, a rule and a total row, and then one row per type
 * code with no total. The JSON path hands the opened reader to info_json, so both forms come from
 * the same summary.
 */
#include "qpk_tool/info.hpp"

#include <fmt/format.h>

#include "qpk/reader.hpp"
#include "qpk_tool/cli.hpp"
#include "qpk_tool/json_records.hpp"
#include "qpk_tool/labels.hpp"
#include "qpk_tool/summary.hpp"
#include "qpk_tool/text_table.hpp"

namespace qpk_tool {
namespace {

// The cells after a group's name: how `zstd -l` shows a ratio, original size over
// stored size.
std::vector<std::string> totals_cells(std::string name, const EntryTotals& totals) {
  // The ratio is uncompressed over stored: 3000 uncompressed and 1000 stored give "3.000". A group
  // with nothing stored shows "-" instead of dividing by zero.
  return {std::move(name),
          std::to_string(totals.entries),
          std::to_string(totals.pruned),
          std::to_string(totals.stored),
          std::to_string(totals.uncompressed),
          totals.stored == 0
              ? "-"
              : fmt::format("{:.3f}", static_cast<double>(totals.uncompressed) / totals.stored)};
}

}  // namespace

CLI::App* add_info_command(CLI::App& app, InfoOptions& options) {
  auto* command =
      app.add_subcommand("info", "Show the header and entry statistics per namespace and type");
  add_archive_argument(*command, options.archive);
  command->add_flag("--json", options.json, "Print one JSON object");
  return command;
}

int run_info(const InfoOptions& options, std::ostream& out, std::ostream& err) {
  // --json chooses the printer; either one opens the archive itself.
  const auto printed =
      options.json ? print_info_json(options.archive, out) : print_info(options.archive, out);
  // Passing the json flag makes a failure also print an {"error": …} line on `out`.
  return exit_status(printed, {.json = options.json}, out, err);
}

std::expected<void, InspectError> print_info(const std::filesystem::path& archive,
                                             std::ostream& out) {
  const auto reader = qpk::QpkReader::open(archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  const auto& header = reader->header();
  const auto field = [&](std::string_view name, const std::string& value) {
    // Names are left-aligned in 17 columns; "namespace table", at 15 characters, is the longest
    // and still leaves a gap.
    out << fmt::format("{:<17}{}\n", name, value);
  };
  field("archive", archive.string());
  field("file size", fmt::format("{} bytes", reader->file_size()));
  field("version", std::to_string(header.version));
  field("entries", std::to_string(header.entry_count));
  field("index offset", std::to_string(header.index_offset));
  // count_of gives "1 row" for a single row and "N rows" otherwise.
  field("namespace table", fmt::format("{} bytes, {}", header.namespace_table_size,
                                       count_of(reader->namespaces().size(), "row", "rows")));

  const ArchiveSummary summary = summarize(*reader);
  TextTable namespaces({"namespace", "entries", "pruned", "stored", "uncompressed", "ratio"});
  for (const auto& [label, group] : summary.namespaces)
    namespaces.add(totals_cells(namespace_text(label), group));
  namespaces.rule();
  // The total comes from summary.total, not from adding up the rows shown.
  namespaces.add(totals_cells("total", summary.total));
  out << '\n';
  namespaces.print(out);

  // The type table has the same columns but gets no rule or total row.
  TextTable types({"type", "entries", "pruned", "stored", "uncompressed", "ratio"});
  for (const auto& [type, group] : summary.types)
    types.add(totals_cells(type_text(type), group));
  out << '\n';
  types.print(out);
  return {};
}

std::expected<void, InspectError> print_info_json(const std::filesystem::path& archive,
                                                  std::ostream& out) {
  const auto reader = qpk::QpkReader::open(archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  out << json_line(info_json(archive, *reader));
  return {};
}

}  // namespace qpk_tool
