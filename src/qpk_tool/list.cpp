/*
 * Implements the `list` subcommand: `add_list_command` registers the archive argument, the
 * namespace and type filters and `--json`, `run_list` turns `print_list`'s result into an exit
 * status, and `print_list` does the work. It opens the archive, makes one pass over the namespaces
 * to size the label column, then walks each admitted namespace's entries in index order.
 * Namespaces are filtered first, then `filter.admits` checks each entry. JSON mode skips the
 * header and the column sizing and writes one object per entry.
 */
#include "qpk_tool/list.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qpk/reader.hpp"
#include "qpk_tool/json_records.hpp"
#include "qpk_tool/labels.hpp"

namespace qpk_tool {

CLI::App* add_list_command(CLI::App& app, ListOptions& options) {
  auto* command = app.add_subcommand("list", "List the entries in index order");
  add_archive_argument(*command, options.archive);
  add_filter_options(*command, options.filter, "Only entries of this namespace",
                     "Only entries of this type code, in hex (0x01 or 1)");
  command->add_flag("--json", options.json, "Print one JSON object per line");
  return command;
}

int run_list(const ListOptions& options, std::ostream& out, std::ostream& err) {
  return exit_status(print_list(options.archive, options.filter, options.json, out),
                     {.json = options.json}, out, err);
}

std::expected<void, InspectError> print_list(const std::filesystem::path& archive,
                                             const ListFilter& filter, bool json,
                                             std::ostream& out) {
  const auto reader = qpk::QpkReader::open(archive);
  if (!reader) return std::unexpected(InspectError::archive(reader.error()));
  // With no namespace filter every row passes; otherwise the label must equal the filter exactly.
  const auto wanted = [&](const qpk::QpkNamespaceRange& row) {
    return !filter.ns || row.ns.label() == *filter.ns;
  };

  // The column is at least as wide as its "namespace" header and grows only for admitted
  // namespaces. For example, labels of 4 and 12 characters give a width of 12, and a longer label
  // that the filter hides does not widen it.
  std::size_t label_width = std::string_view("namespace").size();
  for (const auto& row : reader->namespaces()) {
    if (wanted(row)) label_width = std::max(label_width, namespace_text(row.ns.label()).size());
  }
  if (!json) {
    out << fmt::format("{:<{}}  {:<10}  {:<10}  {:>10}  {:>10}  {}\n", "namespace", label_width,
                       "id", "type", "size", "stored", "flags");
  }
  for (const auto& row : reader->namespaces()) {
    if (!wanted(row)) continue;
    // JSON lines never print the label, so it is not formatted for them.
    const std::string label = json ? std::string() : namespace_text(row.ns.label());
    for (const auto& entry : reader->entries(row)) {
      if (!filter.admits(entry)) continue;
      if (json) {
        out << json_line(entry_json(entry));
        continue;
      }
      const auto flags = flag_names(entry);
      // The flags are joined with commas, or shown as "-" when there are none, so the last column
      // is never blank.
      out << fmt::format("{:<{}}  {}  {:<10}  {:>10}  {:>10}  {}\n", label, label_width,
                         id_text(entry.file_id), type_text(entry.file_type),
                         entry.uncompressed_size, entry.stored_size,
                         flags.empty() ? "-" : fmt::format("{}", fmt::join(flags, ",")));
    }
  }
  return {};
}

}  // namespace qpk_tool
