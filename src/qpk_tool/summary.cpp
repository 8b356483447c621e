/*
 * Computes the entry counts and byte totals that `qpk info` reports, from one QpkReader. Each
 * namespace row's entries fill their own EntryTotals, which is stored under the row's label and
 * then folded into the grand total. A separate pass over all entries fills the per-type map.
 */
#include "qpk_tool/summary.hpp"

namespace qpk_tool {

void EntryTotals::add(const qpk::QpkIndexEntry& entry) {
  ++entries;
  // Counts entries, not bytes: one for each entry whose pruned() is true.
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

}  // namespace qpk_tool
