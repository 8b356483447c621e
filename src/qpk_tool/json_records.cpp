/*
 * Builds the JSON records with nlohmann::ordered_json, so members appear in the order they are
 * inserted here. Ids and type codes pass through the same label helpers as the text output.
 * totals_json appends the four counts to a row that already holds its key, which puts the key
 * first in every info row.
 */
#include "qpk_tool/json_records.hpp"

#include "qpk_tool/labels.hpp"
#include "qpk_tool/summary.hpp"

namespace qpk_tool {
namespace {

// A group's figures, the members every row of `info` has.
Json totals_json(Json row, const EntryTotals& totals) {
  // `row` is taken by value and returned, so callers pass a fresh object holding only its key.
  row["entries"] = totals.entries;
  row["pruned"] = totals.pruned;
  row["stored"] = totals.stored;
  row["uncompressed"] = totals.uncompressed;
  return row;
}

}  // namespace

Json entry_json(const qpk::QpkIndexEntry& entry) {
  Json flags = Json::array();
  // "flags" is always an array, and it is empty when the entry has neither flag.
  for (const std::string_view name : flag_names(entry))
    flags.push_back(name);
  return {{"namespace", entry.ns.label()},
          {"file_id", id_text(entry.file_id)},
          {"file_type", type_text(entry.file_type)},
          {"uncompressed_size", entry.uncompressed_size},
          {"stored_size", entry.stored_size},
          {"data_offset", entry.data_offset},
          {"flags", std::move(flags)}};
}

Json error_json(std::string_view message) {
  return {{"error", message}};
}

Json info_json(const std::filesystem::path& archive, const qpk::QpkReader& reader) {
  const auto& header = reader.header();
  const ArchiveSummary summary = summarize(reader);
  Json namespaces = Json::array();
  for (const auto& [label, totals] : summary.namespaces)
    namespaces.push_back(totals_json({{"namespace", label}}, totals));
  Json types = Json::array();
  for (const auto& [type, totals] : summary.types)
    types.push_back(totals_json({{"file_type", type_text(type)}}, totals));
  return {{"archive", archive.string()},
          {"file_size", reader.file_size()},
          {"header",
           {{"version", header.version},
            {"entry_count", header.entry_count},
            {"index_offset", header.index_offset},
            {"namespace_table_size", header.namespace_table_size}}},
          {"namespaces", std::move(namespaces)},
          {"types", std::move(types)},
          {"total", totals_json(Json::object(), summary.total)}};
}

std::string json_line(const Json& value) {
  // An indent of -1 gives one compact line. ensure_ascii false keeps non-ASCII text as it is, and
  // `replace` swaps each invalid byte for U+FFFD instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + '\n';
}

}  // namespace qpk_tool
