#include "qpk_tool/summary.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"

namespace qpk_tool {

void EntryTotals::add(const qpk::QpkIndexEntry& entry) {
  ++entries;
  pruned += entry.pruned() ? 1 : 0;
  stored += entry.stored_size;
  uncompressed += entry.uncompressed_size;
}

void EntryTotals::add(const EntryTotals& other) {
  entries += other.entries;
  pruned += other.pruned;
  stored += other.stored;
  uncompressed += other.uncompressed;
}

ArchiveSummary summarize(const qpk::QpkReader& reader) {
  ArchiveSummary summary;
  for (const auto& row : reader.namespaces()) {
    EntryTotals group;
    for (const auto& entry : reader.entries(row))
      group.add(entry);
    summary.namespaces.emplace_back(std::string(row.ns.label()), group);
    summary.total.add(group);
  }
  for (const auto& entry : reader.entries())
    summary.types[entry.file_type].add(entry);
  return summary;
}

namespace {

// A group's figures as the members of a JSON object, without the braces.
std::string totals_members(const EntryTotals& totals) {
  return fmt::format(R"("entries":{},"pruned":{},"stored":{},"uncompressed":{})", totals.entries,
                     totals.pruned, totals.stored, totals.uncompressed);
}

}  // namespace

std::string info_json(const std::filesystem::path& archive, const qpk::QpkReader& reader) {
  using common::json_string;
  const auto& header = reader.header();
  const ArchiveSummary summary = summarize(reader);
  std::vector<std::string> namespaces;
  for (const auto& [label, totals] : summary.namespaces) {
    namespaces.push_back(
        fmt::format(R"({{"namespace":{},{}}})", json_string(label), totals_members(totals)));
  }
  std::vector<std::string> types;
  for (const auto& [type, totals] : summary.types) {
    types.push_back(fmt::format(R"({{"file_type":"0x{:02X}",{}}})", type, totals_members(totals)));
  }
  return fmt::format(
      R"({{"archive":{},"file_size":{},"header":{{"version":{},"entry_count":{},)"
      R"("index_offset":{},"namespace_table_size":{}}},"namespaces":[{}],"types":[{}],)"
      R"("total":{{{}}}}})"
      "\n",
      json_string(archive.string()), reader.file_size(), header.version, header.entry_count,
      header.index_offset, header.namespace_table_size, fmt::join(namespaces, ","),
      fmt::join(types, ","), totals_members(summary.total));
}

}  // namespace qpk_tool
